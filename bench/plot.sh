#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Draws time and memory against listing size from the output of
# bench/run.sh: the tool and the plain reader of bench/reference_listing.cc,
# at each size that run.sh measured.
#
#   bench/run.sh | tee run.txt && bench/plot.sh run.txt docs/listing-size.svg
#
# Needs gnuplot (apt-get install gnuplot-nox).
set -euo pipefail

if (($# != 2)); then
  echo "usage: bench/plot.sh <output of bench/run.sh> <image.svg>" >&2
  exit 2
fi
if ! command -v gnuplot >/dev/null; then
  echo "bench/plot.sh: gnuplot is missing (apt-get install gnuplot-nox)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
# The rows of the table by listing size: from its heading to the empty
# line after it.
awk '$1 == "lines" && $2 == "bytes" { inside = 1; next }
     inside && NF == 0 { exit }
     inside { print }' "$1" >"$work/sizes.txt"
if [[ ! -s $work/sizes.txt ]]; then
  echo "bench/plot.sh: no table by listing size in $1" >&2
  exit 1
fi
load=$(sed -n 's/.*load average now \(.*\)$/\1/p' "$1" | head -1)

# Columns: lines bytes, then the tool's and the reader's all names, the
# tool's and the reader's newest arm64 in milliseconds, then the tool's and
# the reader's (all names, newest) peak memory in megabytes.
gnuplot <<PLOT
set terminal svg size 960,460 dynamic font "sans,12"
set output "$2"
set multiplot layout 1,2 title "psdk-targets by listing size (medians; load average at the end: ${load:-unknown})"
set logscale xy
set grid
set key top left Left reverse samplen 2
set xlabel "target lines"
set format x "10^{%L}"
set ylabel "time (ms)"
plot "$work/sizes.txt" using 1:3 with linespoints title "dravelin, all names", \
     "" using 1:4 with linespoints title "plain reader, all names", \
     "" using 1:5 with linespoints title "dravelin, newest arm64", \
     "" using 1:6 with linespoints title "plain reader, newest arm64"
set ylabel "peak memory (MB)"
set yrange [1:*]
plot "$work/sizes.txt" using 1:7 with linespoints title "dravelin, all names", \
     "" using 1:8 with linespoints title "plain reader, all names", \
     "" using 1:9 with linespoints title "plain reader, newest arm64", \
     "" using 1:(\$2 / 1e6) with lines dashtype 2 title "the listing's bytes"
unset multiplot
PLOT
echo "bench/plot.sh: wrote $2"
