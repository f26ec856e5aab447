#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# An entry program that a test puts in a folder beside the stand-in SDK's
# ("sdk"). It runs the shell code in FAKE_BEFORE_DELETE or FAKE_BEFORE_SIGN,
# if any, before the delete or the sign run (the package is its last
# argument, ${@: -1}), then hands the call on to the stand-in's entry
# program, ../sdk/sdk-chroot from its own folder.
if [[ ${2-} == delete && -n ${FAKE_BEFORE_DELETE-} ]]; then
  eval "$FAKE_BEFORE_DELETE"
fi
if [[ ${2-} == sign && -n ${FAKE_BEFORE_SIGN-} ]]; then eval "$FAKE_BEFORE_SIGN"; fi
exec "${0%/*}/../sdk/sdk-chroot" "$@"
