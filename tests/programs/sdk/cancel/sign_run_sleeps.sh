# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # standin and folder: cancel_chroot.sh
# The sign run becomes a sleep, its pid in "entry.pid", which ends on
# SIGQUIT; the other runs go on to the stand-in.
if [[ $2 == sign ]]; then
  echo $$ >"$folder/entry.pid"
  exec sleep 60
fi
exec "$standin" "$@"
