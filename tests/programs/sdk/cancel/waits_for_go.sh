# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # standin and folder: cancel_chroot.sh
# Ignores SIGTERM, its pid in "entry.pid", and says nothing until the test
# lets it go on through the FIFO "go"; then the stand-in.
trap '' TERM
echo $$ >"$folder/entry.pid"
read -r _ <go
exec "$standin" "$@"
