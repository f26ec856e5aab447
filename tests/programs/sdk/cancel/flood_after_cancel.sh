# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # folder: cancel_chroot.sh
# Sleeps, its pid in "entry.pid", until a cancel ends the sleep and, through
# the trap, the wait; then ignores SIGTERM and floods the run's standard
# output or error (the descriptor FLOOD_FD) with a gigabyte.
trap : TERM
sleep 60 & sleeper=$!
write_pid $$ entry.pid
wait $sleeper
trap '' TERM
exec head -c 1000000000 /dev/zero >&"$FLOOD_FD"
