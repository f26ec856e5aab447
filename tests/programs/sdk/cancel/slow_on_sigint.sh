# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # standin and folder: cancel_chroot.sh
# Ignores SIGINT, its pid in "entry.pid", and takes three seconds before it
# goes on to the stand-in.
trap '' INT
echo $$ >"$folder/entry.pid"
sleep 3
exec "$standin" "$@"
