#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Sends itself the signal named $1; ends with status 0 if that does not end it.
ulimit -c 0
kill -s "$1" $$
exit 0
