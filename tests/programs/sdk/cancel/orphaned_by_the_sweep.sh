# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # standin and folder: cancel_chroot.sh
# The sign run leaves a helper that writes into the package ($p) in a
# process group of its own, below a parent that ignores SIGTERM, its pid in
# "helper.pid", then fails.
if [[ $2 == sign ]]; then
  # shellcheck disable=SC2124 # the last argument alone
  p=${@: -1}
  rm -f "$folder/helper.ready" && mkfifo "$folder/helper.ready"
  (
    trap '' TERM INT HUP
    # shellcheck disable=SC2016 # the inner shell expands its own words
    perl -e 'setpgrp(0, 0); exec @ARGV' -- bash -c '
      trap "" TERM INT HUP
      exec >/dev/null 2>&1
      echo $$ >>"$0/leftovers"
      echo $$ >"$0/helper.pid.new" && mv "$0/helper.pid.new" "$0/helper.pid"
      : >"$0/helper.ready"
      while :; do echo late >>"$1"; sleep 0.1; done' "$folder" "$p" &
    wait
  ) >/dev/null 2>&1 &
  read -r _ <"$folder/helper.ready"
  echo 'gave up' >&2
  exit 1
fi
exec "$standin" "$@"
