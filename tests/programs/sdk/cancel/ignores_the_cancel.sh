# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # folder: cancel_chroot.sh
# Ignores every cancelling signal, its pid in "entry.pid", and waits for a
# sleep of ten minutes.
trap '' INT TERM HUP QUIT
echo $$ >"$folder/entry.pid"
sleep 600 &
wait
