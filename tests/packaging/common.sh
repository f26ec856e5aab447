# SPDX-License-Identifier: Apache-2.0
# Helpers shared by the installation, package, manual page and completion
# tests. Each test script is run by ctest with the build folder as its first
# argument, and sources this file.

set -euo pipefail

if (($# < 1)) || [[ ! -d $1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 1
fi
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
skipped=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The status that ctest reports as a skipped test (SKIP_RETURN_CODE).
skip_status=77

# For a checking tool that only the test set-up installs (tools/setup
# --test): true when it is there; otherwise says which checks are left out,
# and the test ends as skipped, never as passed.
have_checker() {
  local program=$1 package=$2
  command -v "$program" >/dev/null 2>&1 && return 0
  echo "SKIPPED: $program is missing, so its checks are left out; install the Debian package $package" >&2
  skipped=$((skipped + 1))
  return 1
}

# Ends the test at once: a tool the test needs is missing. A missing tool is
# a failure, never a pass.
need() {
  local program=$1 package=$2
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "FAIL: $program is missing; install the Debian package $package" >&2
    exit 1
  fi
}

# Compares two texts; shows both when they differ.
expect_text() {
  local what=$1 expected=$2 actual=$3
  if [[ $expected != "$actual" ]]; then
    fail "$what"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed 's/^/    /' >&2 || true
  fi
}

expect_file() {
  [[ -f $1 ]] || fail "missing file $1"
}

# Ends the test with its verdict.
finish() {
  if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  if ((skipped)); then
    echo "all checks that ran passed; some were skipped" >&2
    exit $skip_status
  fi
  echo "all checks passed"
}

# Installs the build into the scratch folder under `prefix` and prints the
# folder that stands for the prefix.
install_build() {
  local prefix=${1:-/usr/local}
  local root=$scratch/root
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >/dev/null
  echo "$root$prefix"
}

# The date of the sources that the build took (cmake/Reproducible.cmake), in
# seconds since 1970, as the build handed it to cpack.
source_date_epoch() {
  sed -n 's/^set(CPACK_DRAVELIN_SOURCE_DATE_EPOCH "\([0-9]*\)")$/\1/p' "$build/CPackConfig.cmake"
}

# The maintainer that the package tests name; the build's own, if it has
# one, is left alone.
test_maintainer="dravelin packaging test <packaging-test@example.org>"

# Makes the package of generator $1 (DEB or RPM) in $scratch/out; prints
# cpack's output and fails when cpack does.
make_package() {
  cpack -G "$1" --config "$build/CPackConfig.cmake" -B "$scratch/out" \
    -D CPACK_DRAVELIN_MAINTAINER="$test_maintainer" >"$scratch/cpack.log" 2>&1 || {
    cat "$scratch/cpack.log" >&2
    return 1
  }
}

# What an installed or packaged binary must be: linked against the shared
# glibc and nothing else (libstdc++ and libgcc are linked in; clang also
# names glibc's libm), position independent, stripped.
check_linking() {
  local binary=$1 libraries library
  [[ $(readelf -h "$binary" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p') == DYN ]] ||
    fail "$binary is not position independent: $(readelf -h "$binary" | grep Type:)"
  libraries=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  grep -qx 'libc\.so\.6' <<<"$libraries" || fail "$binary does not link the shared glibc: $libraries"
  for library in $libraries; do
    [[ $library =~ ^(libc\.so\.6|libm\.so\.6|ld-linux.*\.so\.[0-9]+)$ ]] ||
      fail "$binary needs $library, which is not part of glibc"
  done
  readelf -l "$binary" | grep -q 'Requesting program interpreter' ||
    fail "$binary has no program interpreter"
  readelf -SW "$binary" | grep -qE ' \.(symtab|debug_[a-z]+) ' &&
    fail "$binary is not stripped: $(readelf -SW "$binary" | grep -oE ' \.(symtab|debug_[a-z]+) ' | tr -d '\n')"
  return 0
}

# hardening-check on an installed or packaged binary. One of its lines says
# nothing about how this build hardens:
# - Control flow integrity: Debian 12's glibc start files (Scrt1.o, crti.o)
#   carry no IBT/SHSTK mark, so no program linked here has one; /bin/ls
#   fails that line too.
check_hardening() {
  local binary=$1 report line missing=()
  have_checker hardening-check devscripts || return 0
  report=$(hardening-check --nocfprotection "$binary" 2>&1) || missing+=("its status 0")
  for line in "Position Independent Executable: yes" "Stack protected: yes" \
    "Fortify Source functions: yes" "Read-only relocations: yes" "Immediate binding: yes"; do
    grep -qF " $line" <<<"$report" || missing+=("\"$line\"")
  done
  ((${#missing[@]} == 0)) || fail "hardening-check lacks ${missing[*]}: $report"
}

# The words that name options in a usage text printed by `dravelin ARGS
# --help`, one per line: "-h" for an abbreviation, "--name", and "--no-name"
# for a negatable flag. Only the option listing is read, not the commands.
usage_options() {
  local binary=$1
  shift
  "$binary" "$@" --help |
    sed -n '/^Available commands:/q; p' |
    sed -nE 's/^(-([[:alnum:]]), )? *--(\[no-\])?([[:alnum:]_-]+).*/\2:\3:\4/p' |
    while IFS=: read -r abbreviation negatable name; do
      if [[ $abbreviation ]]; then echo "-$abbreviation"; fi
      echo "--$name"
      if [[ $negatable ]]; then echo "--no-$name"; fi
    done
}

# The commands listed in the global usage, one per line.
usage_commands() {
  "$1" --help | sed -n '/^Available commands:/,$ s/^  \([^ ]*\) .*/\1/p'
}

# What a completion must offer, read from the tool's own usage texts: its
# commands, its global options and each command's options.
read_usage() {
  commands=$(usage_commands "$dravelin")
  global=$(usage_options "$dravelin")
  targets=$(usage_options "$dravelin" psdk-targets)
  sign=$(usage_options "$dravelin" sign)
  ((${#commands} && ${#targets} && ${#sign})) || fail "the tool's usage texts list no commands or options"
}

# The long options among option words.
long() { grep -- '^--' <<<"$1"; }

# Checks the array `cases`, pairs of a line before the cursor and the
# completions it must offer, through the shell's own complete_line.
check_completions() {
  local i line expected actual
  for ((i = 0; i < ${#cases[@]}; i += 2)); do
    line=${cases[i]}
    expected=$(sorted "${cases[i + 1]}")
    actual=$(complete_line "$line") || fail "completing \"$line\" failed"
    expect_text "completions of \"$line\"" "$expected" "$actual"
  done
}

# Sorted words, one per line, from words separated by white space.
sorted() {
  printf '%s\n' $1 | sed '/^$/d' | LC_ALL=C sort
}

# The global usage, exactly as the tool prints it, to the last line break.
global_usage=$'Global options:\n-h, --help    Print this usage information\n\n'\
$'Available commands:\n  psdk-targets   Output available targets\n'\
$'  sign           Command for signing rpm package\n\n\n'

# Makes a small SDK in folder $1 whose entry program answers the target
# listing, and prints the folder.
make_sdk() {
  mkdir -p "$1"
  cat >"$1/sdk-chroot" <<'SDK'
#!/bin/sh
[ "$1 $2 $3" = "bash -c echo @@@@@ && sb2-config -l" ] || { echo "unexpected: $*" >&2; exit 9; }
printf '%s\n' banner @@@@@ Demo-5.1.3.85-base-aarch64 Demo-5.0.0.60-base-armv7hl Demo-4.0.2.303-base-aarch64
SDK
  chmod +x "$1/sdk-chroot"
  echo "$1"
}

# Runs an installed binary for real: the global usage, a missing mandatory
# option, and both forms of the target listing of a small SDK.
check_binary() {
  local binary=$1 sdk status usage
  sdk=$(make_sdk "$scratch/sdk")
  usage=$("$binary" --help && printf x)
  expect_text "$binary --help" "$global_usage" "${usage%x}"
  status=0
  "$binary" psdk-targets >"$scratch/run.out" 2>"$scratch/run.err" || status=$?
  expect_text "status of $binary psdk-targets" 2 "$status"
  expect_text "output of $binary psdk-targets" "" "$(cat "$scratch/run.out")"
  expect_text "error of $binary psdk-targets" \
    "Invalid argument(s): Option psdkPath is mandatory." "$(cat "$scratch/run.err")"
  expect_text "$binary psdk-targets --psdkPath $sdk" \
    "Demo-5.1.3.85-base-aarch64
Demo-4.0.2.303-base-aarch64
Demo-5.0.0.60-base-armv7hl" "$("$binary" psdk-targets --psdkPath "$sdk")"
  expect_text "$binary psdk-targets --psdkPath $sdk --target-platform arm64 --json" \
    '{"result":["Demo-5.1.3.85-base-aarch64"]}' \
    "$("$binary" psdk-targets --psdkPath "$sdk" --target-platform arm64 --json)"
}

# Types into an interactive shell on a pseudo-terminal (zsh's zpty module), as
# a user at a terminal does, and prints the line being edited after each Tab.
#   type_line KEYS RUN -- COMMAND [ARGUMENT...]
# KEYS is the text typed, a Tab where it holds one; the shell's set-up, in
# the variable shell_setup, is typed first into the shell that COMMAND
# starts: it binds Ctrl-X Ctrl-P to print
# the line as <line>...</line> and ends by printing READYMARK. With RUN
# ("run"), the line is then run, its standard output going to the file
# ran.out and its standard error to ran.err in the current folder. A Tab
# that completes nothing leaves the line as it was.
type_line() {
  local keys=$1 run=$2
  shift 3
  SHELL_SETUP=$shell_setup timeout 20 zsh -f "$scratch/type_line.zsh" "$keys" "$run" "$@"
}
# Checks the array `lines`, pairs of what is typed and the line that its
# last Tab leaves, through the shell's own `completed KEYS [RUN]`, which
# runs type_line.
check_lines() {
  local i
  for ((i = 0; i < ${#lines[@]}; i += 2)); do
    expect_text "the line after typing \"${lines[i]//$'\t'/<Tab>}\"" "${lines[i + 1]}" \
      "$(completed "${lines[i]}" | tail -n 1)"
  done
}

# Types KEYS and runs the line that they leave in the folder $files, where
# `completed` types: it must list the targets of the SDK that make_sdk makes,
# and print nothing on standard error. The lines after each Tab must be the
# rest of the arguments.
check_run() {
  local keys=$1 typed
  shift
  rm -f "$files/ran.out" "$files/ran.err"
  typed=$(completed "$keys" run)
  expect_text "the lines after typing \"${keys//$'\t'/<Tab>}\"" "$(printf '%s\n' "$@")" "$typed"
  expect_text "what that line printed" "Demo-5.1.3.85-base-aarch64
Demo-4.0.2.303-base-aarch64
Demo-5.0.0.60-base-armv7hl" "$(cat "$files/ran.out" 2>&1)"
  expect_text "what that line printed on standard error" "" "$(cat "$files/ran.err" 2>&1)"
}

# The lines that each shell's completion must leave: a command word, an
# option, a --target-platform value and a "~" path, typed with `completed`;
# then a line typed and run, whose "~" the shell expanded.
check_typed_lines() {
  lines=(
    $'dravelin ps\t'                                 "dravelin psdk-targets "
    $'dravelin psdk-targets --ta\t'                  "dravelin psdk-targets --target-platform "
    $'dravelin psdk-targets --target-platform arm6\t' "dravelin psdk-targets --target-platform arm64 "
    $'dravelin psdk-targets --psdkPath ~/x\t'        "dravelin psdk-targets --psdkPath ~/x/"
    $'dravelin sign --rpmPath h\t'                   "dravelin sign --rpmPath hello.rpm "
  )
  check_lines
  check_run $'dravelin psdk-targets --psd\t~/x\t' \
    "dravelin psdk-targets --psdkPath " "dravelin psdk-targets --psdkPath ~/x/"
}

# What the README says of a "~" in an option's value: the shell expands it
# at the start of a word only, so that --psdkPath=~/x reaches the tool as
# typed and names no SDK, while --psdkPath ~/x and --psdkPath="$HOME/x" name
# the one that make_sdk made in $HOME/x. "$@" runs a line in the shell, with
# that HOME and the tool on its PATH.
check_tilde() {
  local listing status
  listing=$(printf '%s\n' Demo-5.1.3.85-base-aarch64 Demo-4.0.2.303-base-aarch64 \
    Demo-5.0.0.60-base-armv7hl)
  for line in 'dravelin psdk-targets --psdkPath ~/x' 'dravelin psdk-targets --psdkPath="$HOME/x"'; do
    expect_text "$line in $*" "$listing" "$("$@" "$line" 2>&1)"
  done
  status=0
  "$@" 'dravelin psdk-targets --psdkPath=~/x' >"$scratch/tilde.out" 2>&1 || status=$?
  expect_text "status of dravelin psdk-targets --psdkPath=~/x in $*" 1 "$status"
  expect_text "dravelin psdk-targets --psdkPath=~/x in $*" \
    "Error: ProcessException: No such file or directory
  Command: ~/x/sdk-chroot bash -c echo @@@@@ && sb2-config -l" "$(cat "$scratch/tilde.out")"
}

cat >"$scratch/type_line.zsh" <<'ZSH'
zmodload zsh/zpty || exit 1
local keys=$1 run=$2 out
shift 2
zpty shell "${(q)@}"
zpty -w shell "$SHELL_SETUP"
zpty -r -m shell out '*READY''MARK*' || exit 1
# Each piece and its Tab, then the line as the shell holds it: nothing is
# typed while a completion may still run.
local -a pieces=("${(@ps:\t:)keys}")
local i
for ((i = 1; i < $#pieces; i++)); do
  zpty -w -n shell "$pieces[i]"$'\t'$'\C-x\C-p'
  zpty -r -m shell out '*</line>*' || exit 1
  out=${out##*<line>}
  print -r -- "${out%%</line>*}"
done
zpty -w -n shell "$pieces[-1]"
if [[ $run == run ]]; then
  # The line as completed, its streams to files, then a mark once it ran.
  zpty -w shell ' >ran.out 2>ran.err'
  zpty -w shell 'echo "<ran""/>"'
  zpty -r -m shell out '*<ran/>*' || exit 1
fi
zpty -d shell
ZSH
