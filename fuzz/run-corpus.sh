#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz preset, then runs every fuzz target over its corpus in the
# repository (each input once, as a regression check) and lets it mutate for
# a short while (FUZZ_SECONDS, 20 by default). A crash, a sanitizer report or
# a broken property fails the run and prints the input in base64. Inputs
# found on the way go to a temporary folder, never into the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
targets=(argument_parser version target_listing utf8 json_writer format_failure)

cmake --workflow --preset fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for target in "${targets[@]}"; do
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
           -artifact_prefix="$work/$target-" -print_final_stats=1)
  [[ -f "fuzz/$target.dict" ]] && options+=(-dict="fuzz/$target.dict")
  mkdir "$work/$target"
  if ! "build/fuzz/fuzz/${target}_fuzzer" "${options[@]}" "$work/$target" "fuzz/corpus/$target" \
      > "$work/$target.log" 2>&1; then
    echo "${target}_fuzzer FAILED:"
    tail -n 60 "$work/$target.log"
    for artifact in "$work/$target"-*; do
      [[ -e "$artifact" ]] && { echo "input $(basename "$artifact") in base64:"; base64 "$artifact"; }
    done
    exit 1
  fi
  # "#N DONE cov: C ft: F corp: ..." becomes one line per target.
  grep -m1 -E '^#[0-9]+[[:space:]]+DONE' "$work/$target.log" |
    awk -v t="$target" '{ sub(/^#/, "", $1); print t "_fuzzer: " $1 " runs, cov " $4 ", ft " $6 ", no finding" }'
done
