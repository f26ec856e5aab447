# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # standin and folder: cancel_chroot.sh
# Stops itself, its pid in "entry.pid"; a SIGTERM that it hears once it is
# continued writes "heard" and ends it.
trap 'echo heard >"$folder/heard"; exit 143' TERM
echo $$ >"$folder/entry.pid"
kill -STOP $$
exec "$standin" "$@"
