# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # standin and folder: cancel_chroot.sh
# Runs the stand-in as a child and passes nothing on: a SIGTERM that it
# hears adds "entry" to "counts".
trap 'echo entry >>"$folder/counts"' TERM
"$standin" "$@" &
child=$!
wait $child
while kill -0 $child 2>/dev/null; do wait $child; done
