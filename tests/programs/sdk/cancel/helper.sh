# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # standin and folder: cancel_chroot.sh
# In the run HELPER_RUN ("delete" or "sign"), a helper in the background,
# its streams closed, that runs the shell code in HELPER_TRAP, lets its pid
# be known in "helper.pid", then runs HELPER_BODY ($p is the package). Once
# the helper is there, which it tells through a FIFO that the entry program
# reads, the entry program goes on with HELPER_THEN. Every run then runs
# OTHER_RUNS, if any, and hands the call on to the stand-in.
if [[ $2 == "$HELPER_RUN" ]]; then
  # shellcheck disable=SC2034,SC2124 # the last argument, for the code run
  p=${@: -1}
  rm -f "$folder/helper.ready" && mkfifo "$folder/helper.ready"
  (
    exec >/dev/null 2>&1 </dev/null
    eval "$HELPER_TRAP"
    echo $BASHPID >>"$folder/leftovers"
    write_pid $BASHPID helper.pid
    : >"$folder/helper.ready"
    eval "$HELPER_BODY"
  ) &
  read -r _ <"$folder/helper.ready"
  eval "$HELPER_THEN"
fi
eval "${OTHER_RUNS-}"
exec "$standin" "$@"
