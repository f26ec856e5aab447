#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What it costs sign to keep its copy of a large package on disk: signs a
# package of SIZE MiB (default 1024) of random bytes RUNS times (default 3)
# in FOLDER (default /var/tmp), behind an entry program that signs at once
# (it appends a few bytes) and behind one that rewrites half of the package
# in place and fails, so that it is put back. Prints, for each, the tool's
# wall time, and the time its fsync calls took (timed by strace -T in runs of
# their own): the copy's, and all the others together. A benchmark, not a test: the figures
# belong to the disk and to whatever else runs on the machine.
#
#   bench/copy_syncs.sh [path to dravelin] [FOLDER]
set -euo pipefail

top=$(CDPATH='' cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
dravelin=$(realpath -- "${1:-$top/build/test/dravelin}")
base=${2:-/var/tmp}
size=${SIZE:-1024}
runs=${RUNS:-3}
for tool in strace awk; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench/copy_syncs.sh: $tool is missing (apt-get install strace)" >&2
    exit 2
  fi
done

work=$(mktemp -d "$base/dravelin-syncs-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir signs fails state
printf '#!/bin/sh\n[ "$2" = sign ] && printf signature >>"$5"\nexit 0\n' >signs/sdk-chroot
printf '#!/bin/sh\n[ "$2" = sign ] || exit 0\ntruncate -s %dM "$5"; echo failed >&2; exit 1\n' \
  $((size / 2)) >fails/sdk-chroot
chmod +x signs/sdk-chroot fails/sdk-chroot
: >key.pem
: >cert.pem
echo "$(df -T . | awk 'NR == 2 {print $2}') at $base, a package of $size MiB, $runs runs each"

sign() {
  env XDG_STATE_HOME="$work/state" "$@" "$dravelin" sign --psdkPath "$entry" --rpmPath pkg.rpm \
    --keyPath key.pem --certPath cert.pem >/dev/null 2>&1 || true
}

for entry in signs fails; do
  walls=()
  copies=()
  others=()
  for ((run = 0; run < runs; run++)); do
    head -c "${size}M" /dev/urandom >pkg.rpm
    sync
    start=$EPOCHREALTIME
    sign
    walls+=("$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.2f", b - a}')")
    head -c "${size}M" /dev/urandom >pkg.rpm
    sync
    sign strace -f -T -e trace=fsync -o trace
    # The first fsync is the copy's; then come the folders and, after a
    # restore, the package written back.
    read -r copy rest < <(awk -F'<' '/fsync\(/ {t = $NF + 0; if (n++) sum += t; else first = t}
      END {printf "%.3f %.3f\n", first, sum}' trace)
    copies+=("$copy")
    others+=("$rest")
  done
  echo "$entry: wall ${walls[*]} s; the copy's fsync ${copies[*]} s; the other fsyncs ${others[*]} s"
done
