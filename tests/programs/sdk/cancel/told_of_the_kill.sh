# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # folder: cancel_chroot.sh
# Waits for a sleep, its pid in "entry.pid"; a SIGTERM that it hears writes
# "told", ends the sleep and ends it.
trap 'echo told >"$folder/told"; kill $sleeper; exit 143' TERM
sleep 60 &
sleeper=$!
echo $$ >"$folder/entry.pid"
wait
