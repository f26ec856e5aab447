#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the whole tool with output that cannot be written: standard output on
# /dev/full, on a pipe whose reader is gone, or closed. Each run must end with
# status 1 and say why on standard error; none may claim success.
# Usage: output_failure_check.sh DRAVELIN
set -uo pipefail
dravelin="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$here/make_tiny_sdk.sh" "$work/sdk"
printf 'package\n' > "$work/hello.rpm"
printf 'key\n' > "$work/key.pem"
printf 'cert\n' > "$work/cert.pem"
cd "$work"

failed=0
passed=0

# expect NAME STATUS STDERR-TEXT: judges the run whose status is in $status
# and whose standard error is in the file err.
expect() {
  local name="$1" want="$2" message="$3"
  if [[ $status -eq $want && "$(cat err)" == "$message" ]]; then
    passed=$((passed + 1))
    return
  fi
  failed=$((failed + 1))
  echo "FAILED: $name: status $status (expected $want), standard error:"
  cat err
}

full="dravelin: cannot write standard output: No space left on device"
broken="dravelin: cannot write standard output: Broken pipe"
closed="dravelin: cannot write standard output: Bad file descriptor"

commands=(
  "--help"
  "psdk-targets --psdkPath sdk"
  "psdk-targets --psdkPath sdk --target-platform x64 --json"
  "sign --psdkPath sdk --rpmPath hello.rpm --keyPath key.pem --certPath cert.pem"
)
for line in "${commands[@]}"; do
  read -ra words <<< "$line"

  "$dravelin" "${words[@]}" > /dev/full 2> err
  status=$?
  expect "$line > /dev/full" 1 "$full"

  # A pipe whose only reader is gone before the tool starts: the FIFO is
  # opened for reading and writing, then its reading end is closed again.
  rm -f fifo && mkfifo fifo
  exec 3<>fifo 4>fifo 3<&-
  "$dravelin" "${words[@]}" >&4 2> err
  status=$?
  exec 4>&-
  expect "$line into a pipe without reader" 1 "$broken"

  "$dravelin" "${words[@]}" >&- 2> err
  status=$?
  expect "$line with standard output closed" 1 "$closed"
done

# A failure whose report cannot be written either still ends with status 1.
"$dravelin" psdk-targets --psdkPath nowhere > /dev/full 2> /dev/full
status=$?
: > err
expect "a failure with both streams on /dev/full" 1 ""

# Nothing to write: a failure with standard output on /dev/full is reported
# as that failure alone.
"$dravelin" nosuch > /dev/full 2> err
status=$?
expect "a failure with standard output on /dev/full" 1 \
  "Error: Exception: Could not find a subcommand named \"nosuch\" for dravelin"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
