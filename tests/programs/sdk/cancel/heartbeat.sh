# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # standin and folder: cancel_chroot.sh
# A helper that prints a heartbeat every 20 ms for ever on the run's
# standard output or error (the descriptor HEARTBEAT_FD), its pid in
# "helper.pid"; the entry program hands the call on to the stand-in. It
# beats on once the tool has closed the pipes, as a helper that does not die
# of SIGPIPE does.
(
  trap '' PIPE
  echo $BASHPID >>"$folder/leftovers"
  write_pid $BASHPID helper.pid
  while :; do echo heartbeat >&"$HEARTBEAT_FD"; sleep 0.02; done
) &
exec "$standin" "$@"
