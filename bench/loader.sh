#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What starting a program costs before its main runs, for each program
# given: its size, the relocations the loader applies (or, for a static
# program, its own start code), and medians over RUNS runs (default 200) of
# the cycles glibc's loader reports (LD_DEBUG=statistics), and the mean
# page faults of the whole run (perf stat). Each program runs with the
# arguments given after it, up to the next "--":
#
#   bench/loader.sh /bin/true -- build/bench/dravelin --help
#
# A benchmark, not a test: the cycles and faults depend on the machine.
set -euo pipefail

runs=${RUNS:-200}
for tool in readelf perf awk; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench/loader.sh: $tool is missing (apt-get install binutils linux-perf)" >&2
    exit 2
  fi
done

# The median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

report() {
  local program=$1 work
  work=$(mktemp -d)
  # The dynamic section's counts: relative relocations packed (RELRSZ, in
  # 8-byte words) or one entry each (RELACOUNT), and every relocation entry.
  local dynamic relative packed entries
  dynamic=$(readelf -dW "$program")
  relative=$(awk '/\(RELACOUNT\)/ { print $3 }' <<<"$dynamic")
  packed=$(awk '/\(RELRSZ\)/ { print $3 / 8 }' <<<"$dynamic")
  entries=$(awk '/\((RELASZ|PLTRELSZ)\)/ { n += $3 / 24 } END { print n + 0 }' <<<"$dynamic")
  local i
  for ((i = 0; i < runs; i++)); do
    LD_DEBUG=statistics "$@" 2>&1 >/dev/null | awk -v work="$work" '
      /total startup time in dynamic loader/ { print $(NF - 1) >> (work "/total") }
      /time needed for relocation/ { print $(NF - 2) >> (work "/relocation") }
      /[^l] number of relocations:/ { print $NF >> (work "/lookups") }'
  done
  local faults
  faults=$(perf stat -x, -e page-faults -r "$runs" "$@" 2>&1 >/dev/null | awk -F, '/page-faults/ { print $1 }')
  local total=- relocation=- lookups=-
  if [[ -s $work/total ]]; then
    total=$(median <"$work/total")
    relocation=$(median <"$work/relocation")
    lookups=$(median <"$work/lookups")
  fi
  printf '%-36s %8d %8s %8s %8s %8s %11s %11s %7s\n' "$*" "$(stat -L -c %s "$program")" \
    "${relative:--}" "${packed:--}" "$entries" "$lookups" "$total" "$relocation" "$faults"
  rm -rf -- "$work"
}

# bytes: the file's size; relative: relative relocations of one entry each;
# RELR: 8-byte words of packed relative relocations; entries: relocation
# entries of 24 bytes; symbols: relocations that look a symbol up, the
# shared libraries' own included; then the loader's cycles in all and in
# relocating (none for a static program), and the page faults of a run.
printf '%-36s %8s %8s %8s %8s %8s %11s %11s %7s\n' program bytes relative RELR entries symbols \
  "loader cyc" "reloc cyc" faults
command=()
for word in "$@" --; do
  if [[ $word == -- ]]; then
    ((${#command[@]} == 0)) || report "${command[@]}"
    command=()
  else
    command+=("$word")
  fi
done
