# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # standin: cancel_chroot.sh
# The delete run prints half a gigabyte on standard output first.
if [[ $2 == delete ]]; then head -c 500000000 /dev/zero | tr '\0' x; fi
exec "$standin" "$@"
