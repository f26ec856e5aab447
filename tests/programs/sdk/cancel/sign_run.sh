# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # standin: cancel_chroot.sh
# The sign run runs the shell code in SIGN_RUN; what it leaves, and every
# other run, goes on to the stand-in.
if [[ $2 == sign ]]; then
  eval "$SIGN_RUN"
fi
exec "$standin" "$@"
