#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the whole tool with output that cannot be written: standard output on
# /dev/full, on a pipe whose reader is gone, or closed. None may claim
# success: a run ends with status 1 and says why on standard error, except a
# usage text or a listing into a pipe that nobody reads any more, which ends
# quietly by SIGPIPE (status 141 in the shell), as coreutils and git do; the
# failed confirmation of a sign says that the package is signed.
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

cannot="dravelin: cannot write standard output:"
full="$cannot No space left on device"
broken="$cannot Broken pipe"
closed="$cannot Bad file descriptor"
signed="; the RPM file is signed"

# Each line, and what it says when its output fails: after what it has done.
commands=(
  "--help" ""
  "psdk-targets --psdkPath sdk" ""
  "psdk-targets --psdkPath sdk --target-platform x64 --json" ""
  "sign --psdkPath sdk --rpmPath hello.rpm --keyPath key.pem --certPath cert.pem" "$signed"
)
for ((i = 0; i < ${#commands[@]}; i += 2)); do
  line=${commands[i]} done=${commands[i + 1]}
  read -ra words <<< "$line"

  "$dravelin" "${words[@]}" > /dev/full 2> err
  status=$?
  expect "$line > /dev/full" 1 "$full$done"

  # A pipe whose only reader is gone before the tool starts: the FIFO is
  # opened for reading and writing, then its reading end is closed again.
  rm -f fifo && mkfifo fifo
  exec 3<>fifo 4>fifo 3<&-
  "$dravelin" "${words[@]}" >&4 2> err
  status=$?
  exec 4>&-
  if [[ $done ]]; then
    expect "$line into a pipe without reader" 1 "$broken$done"
  else
    expect "$line into a pipe without reader" 141 ""
  fi

  # Nothing runs without a standard output, so nothing is done.
  "$dravelin" "${words[@]}" >&- 2> err
  status=$?
  expect "$line with standard output closed" 1 "$closed"
done

# A long listing read by head, which leaves after two lines: the tool ends
# by SIGPIPE, and head's two lines are all that is printed.
for ((i = 0; i < 100000; i++)); do echo "Demo-5.1.3.$i-base-aarch64"; done > long.txt
printf '#!/bin/sh\ncat "%s/long.txt"\n' "$work" > sdk/bin/sb2-config
head_out=$("$dravelin" psdk-targets --psdkPath sdk 2> err | head -n2; echo "${PIPESTATUS[0]}")
status=${head_out##*$'\n'}
expect "a long listing read by head -n2" 141 ""
[[ ${head_out%$'\n'*} == $'Demo-5.1.3.0-base-aarch64\nDemo-5.1.3.1-base-aarch64' ]] || {
  failed=$((failed + 1))
  echo "FAILED: head -n2 of a long listing printed: ${head_out%$'\n'*}"
}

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
