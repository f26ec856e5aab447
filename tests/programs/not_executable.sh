#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Lacks the exec bit on purpose: starting it must fail.
exit 0
