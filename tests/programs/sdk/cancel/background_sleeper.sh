# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # standin and folder: cancel_chroot.sh
# A helper that holds the run's standard output and error, a sleeper whose
# parent has left, its pid in "helper.pid"; then the stand-in.
(sleep 120 & echo $! >"$folder/helper.pid")
exec "$standin" "$@"
