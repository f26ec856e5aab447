#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the whole tool under valgrind's memcheck: the usage text, both
# commands against a tiny SDK, and the failures that end a run early. Every
# run must give its usual output and status with no invalid access and no
# leak of any kind.
# Usage: valgrind_check.sh VALGRIND DRAVELIN
set -uo pipefail
valgrind="$1"
dravelin="$2"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$here/make_tiny_sdk.sh" "$work/sdk"
# An SDK whose entry program fails.
mkdir "$work/broken"
printf '#!/bin/sh\necho "chroot failed" >&2\nexit 3\n' > "$work/broken/sdk-chroot"
chmod +x "$work/broken/sdk-chroot"
# An SDK whose signer empties the package and then fails: the tool must put
# the package back.
mkdir "$work/halfway"
printf '#!/bin/sh\ncase "$2" in sign) : > "$5"; echo "sign failed" >&2; exit 1 ;; esac\n' \
  > "$work/halfway/sdk-chroot"
chmod +x "$work/halfway/sdk-chroot"
# SDKs whose entry program cannot be started.
mkdir "$work/noexec" "$work/noline" "$work/folder"
printf '#!/bin/sh\nexit 0\n' > "$work/noexec/sdk-chroot"
printf 'exit 0\n' > "$work/noline/sdk-chroot"
chmod +x "$work/noline/sdk-chroot"
mkdir "$work/folder/sdk-chroot"
printf 'package\n' > "$work/hello.rpm"
printf 'key\n' > "$work/key.pem"
printf 'cert\n' > "$work/cert.pem"
cd "$work"

# valgrind's own findings end the run with 99, which the tool never uses.
memcheck=("$valgrind" --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=all
          --errors-for-leak-kinds=all --suppressions="$here/valgrind.supp"
          --log-file="$work/valgrind.log")
failed=0
passed=0

# check STATUS STDOUT-TEXT STDERR-TEXT WORD...
check() {
  local status="$1" out="$2" err="$3"
  shift 3
  "${memcheck[@]}" "$dravelin" "$@" > "$work/out" 2> "$work/err"
  local got=$?
  if [[ $got -eq $status && "$(cat "$work/out")" == "$out" && "$(cat "$work/err")" == "$err" ]]; then
    passed=$((passed + 1))
    return
  fi
  failed=$((failed + 1))
  echo "FAILED: dravelin $* (status $got, expected $status)"
  echo "--- standard output:"; cat "$work/out"
  echo "--- standard error:"; cat "$work/err"
  echo "--- valgrind:"; cat "$work/valgrind.log"
}

check 0 "$("$dravelin" --help)" "" --help
check 0 "Demo-5.0.0.60-base-armv7hl
Demo-4.0.2.303-base-aarch64
Demo-5.1.3.85-base-aarch64
Demo-5.1.3.85-base-x86_64" "" psdk-targets --psdkPath sdk
check 0 '{"result":["Demo-5.1.3.85-base-aarch64"]}' "" \
  psdk-targets --psdkPath sdk --target-platform arm64 --json
check 0 "RPM signed successfully: hello.rpm" "" \
  sign --psdkPath sdk --rpmPath hello.rpm --keyPath key.pem --certPath cert.pem
grep -q '^signed with key.pem and cert.pem$' hello.rpm || {
  failed=$((failed + 1)); echo "FAILED: the package was not signed"; }

# Runs that end in a failure, each by another road out of the tool.
check 1 "" "Error: FormatException: Could not find an option named \"--nosuch\"." \
  psdk-targets --nosuch
check 1 "" "Error: FileSystemException: RPM file does not exist., path = 'missing.rpm'" \
  sign --psdkPath sdk --rpmPath missing.rpm --keyPath key.pem --certPath cert.pem
check 1 "" "Error: Exception: chroot failed" psdk-targets --psdkPath broken
cp hello.rpm hello.before
check 1 "" "Error: Exception: sign failed" \
  sign --psdkPath halfway --rpmPath hello.rpm --keyPath key.pem --certPath cert.pem
cmp -s hello.rpm hello.before && [[ -z "$(find . -maxdepth 1 -name '.hello.rpm.dravelin-*')" ]] || {
  failed=$((failed + 1)); echo "FAILED: the package was not put back as it was"; }
# An entry program that cannot be started: the child reports the failed exec
# on a pipe, which works under valgrind as it does natively. (Not a script
# whose interpreter is missing: valgrind lets that exec through its own
# checks, and when the kernel then refuses it, valgrind ends the child
# itself with status 101, "EXEC FAILED: I can't recover".)
listing_command="bash -c echo @@@@@ && sb2-config -l"
check 1 "" "Error: ProcessException: No such file or directory
  Command: nosuch/sdk-chroot $listing_command" psdk-targets --psdkPath nosuch
check 1 "" "Error: ProcessException: Permission denied
  Command: noexec/sdk-chroot $listing_command" psdk-targets --psdkPath noexec
check 1 "" "Error: ProcessException: Exec format error
  Command: noline/sdk-chroot $listing_command" psdk-targets --psdkPath noline
check 1 "" "Error: ProcessException: Permission denied
  Command: folder/sdk-chroot $listing_command" psdk-targets --psdkPath folder
check 1 "" "Error: ProcessException: No such file or directory
  Command: /sdk-chroot $listing_command" psdk-targets --psdkPath ""
check 1 "" "Error: ProcessException: No such file or directory
  Command: nosuch/sdk-chroot rpmsign-external delete hello.rpm" \
  sign --psdkPath nosuch --rpmPath hello.rpm --keyPath key.pem --certPath cert.pem
check 2 "" "Invalid argument(s): Option psdkPath is mandatory." psdk-targets

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
