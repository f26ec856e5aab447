#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs dravelin side by side with the references it is held to, on this
# machine, prints each ratio with its budget, and ends with status 1 when a
# budget does not hold. It is a benchmark, not a test: the figures depend on
# the machine and on whatever else runs on it.
#
#   bench/run.sh [path to dravelin]
#
# The binary defaults to the one of the bench preset (build/bench/dravelin);
# the references are the programs of bench/ built beside it (in its bench/
# folder): an empty C++ program, a minimal C launcher of the listing run and
# a plain reader of a listing. Start-up is measured stripped, as installs
# strip the tool. Needs hyperfine and GNU time (tools/setup --bench). The large measurements run ROUNDS
# rounds (default 3) of RUNS runs (default 5) of each command. Its output,
# saved to a file, is what bench/plot.sh draws.
set -euo pipefail

top=$(CDPATH='' cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
dravelin=$(realpath -- "${1:-$top/build/bench/dravelin}")
sdk=$top/standin-psdk
references=$(dirname -- "$dravelin")/bench
rounds=${ROUNDS:-3}
runs=${RUNS:-5}

for tool in hyperfine /usr/bin/time awk strip; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench/run.sh: $tool is missing (apt-get install hyperfine time)" >&2
    exit 2
  fi
done
for program in "$dravelin" "$references"/{empty_program,listing_launcher,reference_listing}; do
  if [[ ! -x $program ]]; then
    echo "bench/run.sh: no $program; build it first:" >&2
    echo "  cmake --preset bench && cmake --build --preset bench" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

installed=$work/installed-dravelin
strip -o "$installed" -- "$dravelin"
empty=$work/empty-program
strip -o "$empty" -- "$references/empty_program"

# A listing of $1 target lines, about 28 bytes each: three architectures in
# turn, versions that vary in every field.
listing() {
  awk -v n="$1" 'BEGIN {
    split("armv7hl aarch64 x86_64", arch, " ")
    for (i = 0; i < n; i++)
      printf "Demo-%d.%d.%d.%d-base-%s\n", 4 + i % 3, i % 17, i % 7, i % 1000, arch[i % 3 + 1]
  }' >"$work/listing-$1.txt"
}
sizes=(100 1000 10000 100000 1000000)
for lines in "${sizes[@]}"; do listing "$lines"; done
big=$work/listing-1000000.txt

# One target line of about $1 bytes whose version piece is blank for its
# first half, then digits and a bad character: the failure points into the
# middle of the line, and its text shows 72 characters of it.
bad_line() {
  awk -v n="$1" 'BEGIN {
    spaces = sprintf("%1000s", "")
    digits = spaces
    gsub(/ /, "7", digits)
    printf "Demo-5.1.3."
    for (i = 0; i < n / 2000; i++) printf "%s", spaces
    for (i = 0; i < n / 2000; i++) printf "%s", digits
    printf "x-base-aarch64\n"
  }' >"$work/bad-line.txt"
}
bad_line 30000000
bad=$work/bad-line.txt

listing_run="$sdk/sdk-chroot bash -c 'echo @@@@@ && sb2-config -l'"
targets="$dravelin psdk-targets --psdkPath $sdk"
# The plain reader takes the listing run's output on a pipe.
all_run="$listing_run | $references/reference_listing"
newest_run="$listing_run | $references/reference_listing aarch64"

# Median seconds of each command, in order, one per line. Other work on
# the machine comes and goes, so the commands take turns: several rounds,
# each running all of them, the order reversed every other round, and the
# median is taken over the runs of all rounds.
# medians <rounds> <hyperfine options...> -- <command>...
medians() {
  local rounds=$1
  shift
  local options=()
  while [[ $1 != -- ]]; do
    options+=("$1")
    shift
  done
  shift
  local commands=("$@") count=$# round i
  rm -f "$work"/times-*
  for ((round = 0; round < rounds; round++)); do
    local order=()
    for ((i = 0; i < count; i++)); do
      if ((round % 2 == 0)); then order+=("$i"); else order+=("$((count - 1 - i))"); fi
    done
    local ordered=()
    for i in "${order[@]}"; do ordered+=("${commands[i]}"); done
    hyperfine --style basic --export-json "$work/round.json" "${options[@]}" "${ordered[@]}" >&2
    # Each result's "times" array, appended to the file of its command.
    awk -v work="$work" -v order="${order[*]}" '
      BEGIN { split(order, index_of, " ") }
      /"command":/ { result++ }
      /"times": \[/ { inside = 1; next }
      inside && /\]/ { inside = 0 }
      inside { gsub(/[ ,]/, ""); print >> (work "/times-" index_of[result]) }
    ' "$work/round.json"
  done
  for ((i = 0; i < count; i++)); do
    sort -g "$work/times-$i" | awk '{ t[NR] = $1 } END {
      print (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2) }'
  done
}

rows=()
# row <measure> <dravelin's figure> <baseline's figure> <budget> <unit: s or B>
# Times print in milliseconds, sizes in megabytes (10^6 bytes).
row() {
  rows+=("$(awk -v m="$1" -v a="$2" -v b="$3" -v limit="$4" -v unit="$5" 'BEGIN {
    scale = unit == "s" ? 1000 : 1e-6
    shown = unit == "s" ? "ms" : "MB"
    ratio = a / b
    printf "%-42s %10.2f %-2s %10.2f %-2s %7.3f %7s  %s", m, a * scale, shown, b * scale, shown,
      ratio, "<= " limit, (ratio <= limit ? "holds" : "FAILS")
  }')")
}

echo "== start-up" >&2
mapfile -t t < <(medians 6 -N --warmup 20 --runs 100 -- "$empty" "$installed --help")
row "start-up: --help vs an empty C++ program" "${t[1]}" "${t[0]}" 1.1 s

echo "== demo listing" >&2
mapfile -t t < <(medians 6 -N --warmup 5 --runs 40 -- "$targets" \
  "$references/listing_launcher $sdk")
row "demo listing vs a C launcher" "${t[0]}" "${t[1]}" 1.1 s

export STANDIN_PSDK_LISTING=$big
echo "== 1,000,000 lines, all names" >&2
mapfile -t t < <(medians "$rounds" --warmup 1 --runs "$runs" -- "$targets" "$all_run")
row "1M lines, all names vs the plain reader" "${t[0]}" "${t[1]}" 1.25 s

echo "== 1,000,000 lines, newest arm64" >&2
mapfile -t t < <(medians "$rounds" --warmup 1 --runs "$runs" -- "$targets --target-platform arm64" \
  "$newest_run")
row "1M lines, arm64 vs the plain reader" "${t[0]}" "${t[1]}" 1.25 s

# The largest maximum resident set size, in bytes, of three runs of the
# tool over the listing $1, whether it succeeds or fails; with a second
# argument, of that shell command line instead (GNU time gives the largest
# of its processes).
peak_memory() {
  local peak=0 kb
  for _ in 1 2 3; do
    if (($# > 1)); then
      STANDIN_PSDK_LISTING=$1 /usr/bin/time -o "$work/rss" -f %M bash -c "$2" >/dev/null 2>&1 || true
    else
      STANDIN_PSDK_LISTING=$1 /usr/bin/time -o "$work/rss" -f %M $targets >/dev/null 2>&1 || true
    fi
    kb=$(tail -1 "$work/rss")
    if ((kb > peak)); then peak=$kb; fi
  done
  echo $((peak * 1024))
}

echo "== peak memory" >&2
row "peak memory of 1M lines vs listing size" "$(peak_memory "$big")" "$(stat -c %s "$big")" 5 B

echo "== 30 MB bad line" >&2
# Measure the failure only if it is the one meant.
if STANDIN_PSDK_LISTING=$bad $targets >/dev/null 2>"$work/bad.err" ||
  ! grep -q '^Error: FormatException: Invalid radix-10 number (at character 15000001)' "$work/bad.err"; then
  echo "bench/run.sh: the bad line did not fail as it should:" >&2
  head -c 500 "$work/bad.err" >&2
  exit 1
fi
row "30 MB bad line: peak memory vs its size" "$(peak_memory "$bad")" "$(stat -c %s "$bad")" 5 B

echo "== growth" >&2
# Each size with its own listing runs, so that what the tool adds to the
# SDK's time shows apart from the fixed cost of starting the SDK: all names
# and the newest arm64 target, each beside the plain reader.
growth_commands=()
for lines in "${sizes[@]}"; do
  use="env STANDIN_PSDK_LISTING=$work/listing-$lines.txt"
  growth_commands+=("$use $targets" "$use $all_run"
    "$use $targets --target-platform arm64" "$use $newest_run")
done
mapfile -t t < <(medians "$rounds" --warmup 1 --runs "$runs" -- "${growth_commands[@]}")
# sizes[3] and sizes[4]: 100,000 and 1,000,000 lines.
row "1M lines vs 100,000 lines, all names" "${t[16]}" "${t[12]}" 12 s
growth="$(printf '%-10s %11s %8s %8s %8s %8s %8s %8s %8s' lines bytes 'all ms' 'ref ms' \
  'arm64 ms' 'ref ms' 'tool MB' 'ref MB' 'ref MB')"
for i in "${!sizes[@]}"; do
  file=$work/listing-${sizes[i]}.txt
  memory="$(peak_memory "$file") $(peak_memory "$file" "$all_run")"
  memory+=" $(peak_memory "$file" "$newest_run")"
  growth+=$'\n'"$(awk -v lines="${sizes[i]}" -v bytes="$(stat -c %s "$file")" \
    -v t="${t[*]:$((4 * i)):4}" -v m="$memory" 'BEGIN {
      split(t, s, " ")
      split(m, r, " ")
      printf "%-10d %11d %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f", lines, bytes,
        s[1] * 1000, s[2] * 1000, s[3] * 1000, s[4] * 1000, r[1] / 1e6, r[2] / 1e6, r[3] / 1e6
    }')"
done

echo
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'),"\
  "$(uname -sr); load average now $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Listing sizes: 1,000,000 lines $(stat -c %s "$big") B; the bad line $(stat -c %s "$bad") B"
echo "By listing size: medians of the tool and of the plain reader, all names and newest arm64;"
echo "peak memory of the tool, and of the reader's runs for all names and for the newest:"
echo "$growth"
echo
printf '%-42s %13s %13s %7s %7s  %s\n' measure dravelin baseline ratio budget verdict
printf '%s\n' "${rows[@]}"
# Every budget must hold.
if printf '%s\n' "${rows[@]}" | grep -q 'FAILS$'; then
  echo "bench/run.sh: a budget does not hold" >&2
  exit 1
fi
