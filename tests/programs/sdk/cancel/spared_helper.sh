# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # standin and folder: cancel_chroot.sh
# The sign run leaves a helper that ignores SIGTERM, in a process group of
# its own (job control on), so that the kill of the program's group does not
# reach it either, its pid in "spared.pid"; then it fails.
if [[ $2 == sign ]]; then
  set -m
  rm -f "$folder/spared.ready" && mkfifo "$folder/spared.ready"
  ( trap '' TERM; exec >/dev/null 2>&1; write_pid $BASHPID spared.pid; echo $BASHPID >>"$folder/leftovers"; : >"$folder/spared.ready"; while :; do sleep 0.1; done ) &
  read -r _ <"$folder/spared.ready"
  echo 'gave up' >&2; exit 1
fi
exec "$standin" "$@"
