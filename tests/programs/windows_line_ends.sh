#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Saved with Windows line ends: its interpreter is "/bin/sh\r", which does
# not exist, so starting it must fail.
exit 0
