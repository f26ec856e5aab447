# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # standin and folder: cancel_chroot.sh
# Ignores SIGTERM, its pid in "entry.pid", and takes three seconds before it
# writes "own-way" and goes on to the stand-in.
trap '' TERM
echo $$ >"$folder/entry.pid"
sleep 3
echo ended >"$folder/own-way"
exec "$standin" "$@"
