# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # folder: cancel_chroot.sh
# A program, its pid in "entry.pid", that cleans up on SIGTERM after the
# entry program has ended: it takes a moment, says so on standard error,
# and writes "cleaned" once it is done.
# shellcheck disable=SC2016 # the inner shell expands its own words
bash -c '
  trap "sleep 0.3; echo cleaning >&2; echo cleaned >\"$0/cleaned\"; exit 0" TERM
  echo $$ >"$0/entry.pid.new" && mv "$0/entry.pid.new" "$0/entry.pid"
  sleep 60 & wait' "$folder" &
wait
