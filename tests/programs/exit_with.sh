#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Writes $3 (if given) to standard output and $2 to standard error, byte for
# byte, then exits with status $1.
printf '%s' "${3-}"
printf '%s' "$2" >&2
exit "$1"
