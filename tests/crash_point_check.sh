#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A sign stopped at each of its calls that may change the file system.
#
#   crash_point_check.sh DRAVELIN STANDIN_SDK [--emulated]
#
# Five signs: one that succeeds; one whose signer writes the package in
# place and then fails; one whose signer writes a new file, renames it over
# the package (as rpmsign does) and then fails; one whose first SDK run
# fails before anything wrote the package; and one cancelled (SIGTERM) once
# its signer wrote.
# Each is traced once with strace (no -f: the tool alone, not the SDK's
# programs) to learn its calls, and the order of its syncs is checked:
#
#   1  the copy is synced under its hidden name before it gets its own, and
#      so is a restore's new file before it is renamed over the package;
#   2  its folder is synced after that, before the first SDK program starts;
#   3  the package, once marked with the copy's name, is synced before that;
#   4  after the SDK programs, the package (or the file renamed over it,
#      once it has the package's name and its owner and mode) is synced,
#      and its folder, before the copy's name goes; on success
#      the copy is marked done and synced before that;
#   5  the folder is synced once the copy's name is gone, before the tool
#      says anything or ends.
#
# The check is proved on itself: for every sync of the tool, a run in which
# strace makes that one sync return at once without doing it must fail it.
#
# Then, for every call of those kinds and every time the tool makes it,
# strace kills the tool with SIGKILL as it makes that call. What is left
# must be the original or the signed package, with nothing beside it but
# what a kill may leave (the copy, the hidden name, the mark), or a whole
# copy of the original bytes; and the next sign's advice, run as it says,
# must give the original bytes back (or leave the signed ones), after which
# a sign succeeds and leaves nothing beside the package.
#
# As root, with the package on an ext4 image on a loop device, each point
# is also met with SIGSTOP instead: the image is copied without a sync until
# two copies in a row agree, as a power cut would find the disk, repaired
# with e2fsck -fy (status 0 or 1), mounted read-only, and what it holds is
# checked the same way (the advice runs on a copy of the folder). Without
# root, a loop device or losetup, that part is skipped with the reason.
#
# Ends with status 77 (skipped) under qemu-user (--emulated) or without
# strace; prints the number of points by kind.
set -euo pipefail

readonly skipped=77
if (($# < 2)); then
  echo "usage: $0 DRAVELIN STANDIN_SDK [--emulated]" >&2
  exit 2
fi
skip() {
  echo "skipped: $*"
  exit "$skipped"
}
[[ ${3-} != --emulated ]] || skip "the tool runs under qemu-user, which strace would trace instead"
command -v strace >/dev/null || skip "strace is missing (tools/setup --test installs it)"
strace -o /dev/null true 2>/dev/null || skip "strace cannot trace here: $(strace -o /dev/null true 2>&1)"
# LeakSanitizer cannot work in a traced process; the other tests run it.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
dravelin=$(realpath -- "$1")
standin=$(realpath -- "$2")

# shellcheck source=tests/image_support.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/image_support.sh" dravelin-crash-points

# The calls that may change the file system, and the ones that start the
# SDK's programs.
readonly changing=openat,write,pwrite64,copy_file_range,ftruncate,fsync,fsetxattr,fremovexattr,fchmod,fchown,utimensat,?renameat,renameat2,unlinkat
readonly starting=vfork,clone,clone3,?fork

key=$standin/demo/demo-key.pem
cert=$standin/demo/demo-cert.pem
head -c 200000 /dev/urandom >"$work/original.rpm"
cp "$work/original.rpm" "$work/signed.rpm"
"$standin/bin/rpmsign-external" sign --key="$key" --cert="$cert" "$work/signed.rpm"

# The entry program: the stand-in, but for the runs of the signs that fail
# or are cancelled.
mkdir "$work/sdk"
quoted_standin=$(printf %q "$standin/sdk-chroot")
cat >"$work/sdk/sdk-chroot" <<END
#!/bin/bash
if [[ \${2-} == delete && \${CRASH_RUN-} == unchanged ]]; then
  echo 'failed before writing' >&2
  exit 1
fi
if [[ \${2-} == sign && \${CRASH_RUN-} == renames ]]; then
  p=\${@: -1}
  cp -- "\$p" "\$p.new" && $quoted_standin "\${@:1:4}" "\$p.new" && mv -f -- "\$p.new" "\$p" || exit
  echo 'renamed, then failed' >&2
  exit 1
fi
if [[ \${2-} == sign && \${CRASH_RUN-} != succeeds ]]; then
  $quoted_standin "\$@" || exit
  if [[ \$CRASH_RUN == cancelled ]]; then
    trap 'exit 143' TERM
    kill -TERM \$PPID
    sleep 10 & wait
  fi
  echo 'signed in place, then failed' >&2
  exit 1
fi
exec $quoted_standin "\$@"
END
chmod 755 "$work/sdk/sdk-chroot"

failures=()
fail() { failures+=("$*"); }

# Runs the tool in $1 (a folder holding pkgs/p.rpm) as the run $2, under
# strace with the options that follow: $status, output in $1/out and $1/err.
sign_in() {
  local at=$1 run=$2
  shift 2
  status=0
  # The braces take bash's word on a run that a signal ended.
  { (cd "$at" && CRASH_RUN=$run exec strace -o "$at/trace" "$@" "$dravelin" sign --psdkPath \
    "$work/sdk" --rpmPath pkgs/p.rpm --keyPath "$key" --certPath "$cert" >"$at/out" \
    2>"$at/err") || status=$?; } 2>/dev/null
}

# A folder of its own with the original package: $scene.
fresh_scene() {
  scene=$work/scene
  rm -rf -- "$scene"
  mkdir -p "$scene/pkgs"
  cp "$work/original.rpm" "$scene/pkgs/p.rpm"
}

# The sync order of a trace made with -y; why it breaks the rules, or
# nothing. A sync that strace made return at once did not happen.
sync_order_flaws() {
  awk -v folder="$2/pkgs" '
    function path(line) { if (match(line, /^[a-z0-9_]+\([0-9]+<[^>]*>/)) {
        s = substr(line, RSTART, RLENGTH); sub(/^[^<]*</, "", s); sub(/>$/, "", s); return s } return "" }
    function flaw(text) { if (!(text in said)) { said[text] = 1; print text } }
    / = -?[0-9]+.*INJECTED/ && /^fsync\(/ { next }
    /^fsync\(/ {
      p = path($0)
      if (p ~ /\.dravelin-new$/) newSynced = 1
      else if (p == folder) { if (named && !started) folderAfterNaming = 1;
                              if (gone) folderAfterRemoval = 1;
                              if (started && packageSynced) folderAfterPackage = 1;
                              if (renamedOver && !folderAfterRename) folderAfterRename = 1 }
      else if (p == folder "/p.rpm") { if (marked && !started) markSynced = 1;
                                       if (started) packageSynced = 1 }
      else if (p == folder "/.p.rpm.dravelin-backup") { if (doneMarked) doneSynced = 1 }
      next }
    /^renameat2?\(.*"\.p\.rpm\.dravelin-new".*"\.p\.rpm\.dravelin-backup"/ {
      if (!newSynced) flaw("1: the copy got its name before it was synced"); named = 1; newSynced = 0; next }
    /^renameat2?\(.*"\.p\.rpm\.dravelin-new".*"p\.rpm"/ {
      if (!newSynced) flaw("1: the restore'\''s new file got the package'\''s name before it was synced")
      renamedOver = 1; packageSynced = 0; newSynced = 0; next }
    /^fsetxattr\(.*"user\.dravelin\.copy"/ { marked = 1; next }
    /^fsetxattr\(.*"user\.dravelin\.backup".* done p\.rpm"/ { doneMarked = 1; next }
    /^(vfork|clone|clone3|fork)\(/ {
      if (!started) {
        if (!folderAfterNaming) flaw("2: the SDK started before the copy'\''s folder was synced")
        if (!markSynced) flaw("3: the SDK started before the marked package was synced") }
      started = 1; next }
    /^unlinkat\(.*"\.p\.rpm\.dravelin-backup"/ {
      if (!packageSynced) flaw("4: the copy went before the package was synced")
      if (!folderAfterPackage && !(renamedOver && folderAfterRename))
        flaw("4: the copy went before the package'\''s folder was synced")
      if (doneMarked && !doneSynced) flaw("4: the copy went before its done mark was synced")
      if (success && !doneMarked) flaw("4: the copy went without a done mark")
      gone = 1; next }
    /^write\((1|2)</ { if (gone && !folderAfterRemoval) flaw("5: the tool spoke before the copy'\''s removal was synced"); next }
    END {
      if (!named) flaw("no copy was named")
      if (!gone) flaw("the copy never went")
      if (gone && !folderAfterRemoval) flaw("5: the copy'\''s removal was never synced") }
  ' success="$3" "$1"
}

# Checks what a stopped or killed sign left in $1 ($2 describes the point):
# the package and the names beside it, then the next sign and its advice.
check_left() {
  local at=$1 label=$2 held copy advice mark names
  # What a renaming signer was writing when it was ended is its own.
  rm -f -- "$at/pkgs/p.rpm.new"
  held=$(contents "$at/pkgs/p.rpm")
  copy=$at/pkgs/.p.rpm.dravelin-backup
  if [[ ! -e $copy ]]; then
    [[ $held == original || $held == signed ]] ||
      { fail "$label: the package holds $held and no copy is kept"; return; }
  fi
  names=$(cd "$at/pkgs" && ls -A | grep -vx -e p.rpm -e .p.rpm.dravelin-backup -e .p.rpm.dravelin-new || true)
  [[ -z $names ]] || fail "$label: left beside the package: $names"
  # The next sign: it signs, or refuses with advice that, run, puts things
  # right.
  sign_in "$at" succeeds -e trace=none
  if ((status != 0)); then
    advice=$(sed -n 's/.*Put it back with: \(.*\); or, if the package is sound.*/\1/p; s/.*Drop it with: \(rm -- .*\)/\1/p; s/.*Drop the copy with: \(rm -- .*\)/\1/p' "$at/err")
    if [[ -z $advice ]]; then
      fail "$label: the next sign failed without advice: $(<"$at/err")"
      return
    fi
    (cd "$at" && bash -c "$advice") || fail "$label: the advice failed: $advice"
    held=$(contents "$at/pkgs/p.rpm")
    if grep -q 'Drop the copy' "$at/err"; then
      [[ $held == signed ]] || fail "$label: a done copy was left, but the package holds $held"
    elif grep -q 'Put it back' "$at/err"; then
      [[ $held == original ]] || fail "$label: the advice left $held, not the original"
    else
      [[ $held == original ]] || fail "$label: told to drop a copy of what the package holds, which is $held"
    fi
    sign_in "$at" succeeds -e trace=none
    ((status == 0)) || { fail "$label: no sign succeeds after the advice: $(<"$at/err")"; return; }
  fi
  [[ $(contents "$at/pkgs/p.rpm") == signed ]] || fail "$label: the last sign did not sign"
  names=$(cd "$at/pkgs" && ls -A)
  [[ $names == p.rpm ]] || fail "$label: after a sign, left beside the package: $names"
  mark=$(getfattr --absolute-names --only-values -n user.dravelin.copy -- "$at/pkgs/p.rpm" 2>/dev/null || true)
  [[ -z $mark ]] || fail "$label: after a sign, the package keeps the mark $mark"
}

declare -A points=()
total=0
unreached=0
runs=(succeeds fails renames unchanged cancelled)
for run in "${runs[@]}"; do
  # The run traced whole: its calls, and the order of its syncs.
  fresh_scene
  sign_in "$scene" "$run" -y -s 256 -e trace="$changing,$starting"
  case $run in
    succeeds) expected=0 want=signed success=1 ;;
    fails | renames | unchanged) expected=1 want=original success=0 ;;
    cancelled) expected=$((128 + 15)) want=original success=0 ;;
  esac
  ((status == expected)) || fail "$run: the traced sign ended with $status, not $expected: $(<"$scene/err")"
  [[ $(contents "$scene/pkgs/p.rpm") == "$want" ]] || fail "$run: the package holds $(contents "$scene/pkgs/p.rpm")"
  cp "$scene/trace" "$work/trace-$run"
  flaws=$(sync_order_flaws "$work/trace-$run" "$scene" "$success")
  [[ -z $flaws ]] || fail "$run: the syncs break the rules: $flaws"
  # Each sync left out must break them.
  syncs=$(grep -c '^fsync(' "$work/trace-$run" || true)
  for ((n = 1; n <= syncs; n++)); do
    fresh_scene
    sign_in "$scene" "$run" -y -s 256 -e trace="$changing,$starting" -e inject=fsync:retval=0:when=$n
    left_out=$(grep '^fsync(' "$work/trace-$run" | sed -n "${n}p" | sed 's/ = .*//')
    flaws=$(sync_order_flaws "$scene/trace" "$scene" "$success" | tr '\n' ' ')
    if [[ -z $flaws ]]; then
      fail "$run: without its sync $n ($left_out) the order check still passes"
    else
      echo "$run, without sync $n, $left_out: $flaws"
    fi
  done
  # A kill at each call.
  declare -A counts=()
  while read -r count call; do counts[$call]=$count; done < <(
    grep -oE '^[a-z0-9_]+\(' "$work/trace-$run" | tr -d '(' | grep -vxE "${starting//[?,]/|}" | sort | uniq -c)
  for call in "${!counts[@]}"; do
    for ((n = 1; n <= counts[$call]; n++)); do
      fresh_scene
      sign_in "$scene" "$run" -e trace="$call" -e inject="$call:signal=KILL:when=$n"
      if ((status != 128 + 9)); then
        # The runner opens files under /proc as many times as it finds
        # processes to look at: a run may make fewer openat calls than the
        # traced one. Every other call comes as often every time.
        if [[ $call == openat ]] && ((status == expected)); then
          unreached=$((unreached + 1))
        else
          fail "$run, SIGKILL at $call #$n: the tool was not killed there (status $status)"
        fi
        continue
      fi
      check_left "$scene" "$run, SIGKILL at $call #$n"
      points[$run $call]=$((${points[$run $call]:-0} + 1))
      total=$((total + 1))
    done
  done
  unset counts
done

echo "crash points (SIGKILL), by sign and call:"
for entry in "${!points[@]}"; do printf '  %-28s %d\n' "$entry" "${points[$entry]}"; done | sort
echo "  in all: $total (and $unreached openat calls that a run did not come to)"

# The same points on an ext4 image, met with SIGSTOP, as a power cut.
loop_part() {
  ((EUID == 0)) || { echo "ext4 part skipped: needs root, to attach loop devices"; return; }
  local program
  for program in losetup mount umount mkfs.ext4 e2fsck getfattr; do
    command -v "$program" >/dev/null || { echo "ext4 part skipped: $program is missing"; return; }
  done
  local image=$work/disk.img disk=$work/disk view=$work/view tracer previous snapshot repair stops=0
  local line
  truncate -s 32M "$image"
  mkfs.ext4 -q -F "$image" || { echo "ext4 part skipped: mkfs.ext4 cannot make a file system"; return; }
  attach "$image" || { echo "ext4 part skipped: no loop device can be attached"; return; }
  mkdir -p "$disk" "$view"
  mount -t ext4 "$device" "$disk" || { echo "ext4 part skipped: cannot mount a loop device here"; return; }
  mounted+=("$disk")
  for run in "${runs[@]}"; do
    declare -A counts=()
    while read -r count call; do counts[$call]=$count; done < <(
      grep -oE '^[a-z0-9_]+\(' "$work/trace-$run" | tr -d '(' | grep -vxE "${starting//[?,]/|}" | grep -vx -e openat -e write | sort | uniq -c)
    for call in "${!counts[@]}"; do
      for ((n = 1; n <= counts[$call]; n++)); do
        rm -rf -- "$disk/pkgs" "$disk/trace"
        mkdir "$disk/pkgs"
        cp "$work/original.rpm" "$disk/pkgs/p.rpm"
        sync -f "$disk"
        # strace tells on its own output when the tool has stopped.
        rm -f -- "$work/stop-trace"
        mkfifo "$work/stop-trace"
        (cd "$disk" && CRASH_RUN=$run exec strace -o "$work/stop-trace" -e trace="$call" \
          -e inject="$call:signal=STOP:when=$n" "$dravelin" sign --psdkPath "$work/sdk" \
          --rpmPath pkgs/p.rpm --keyPath "$key" --certPath "$cert" >/dev/null 2>&1) &
        tracer=$!
        local report stopped=0 tool
        exec {report}<"$work/stop-trace"
        while IFS= read -r line <&"$report"; do
          if [[ $line == *"stopped by SIGSTOP"* ]]; then
            stopped=1
            break
          fi
        done
        tool=$(pgrep -P "$tracer" -x dravelin || true)
        if ((!stopped)) || [[ -z $tool ]]; then
          fail "$run, SIGSTOP at $call #$n: the tool did not stop there"
          exec {report}<&-
          wait "$tracer" 2>/dev/null || true
          continue
        fi
        previous=''
        snapshot=$work/snapshot.img
        while :; do
          cp --sparse=always -- "$image" "$snapshot"
          sum=$(sha256sum <"$snapshot")
          [[ $sum != "$previous" ]] || break
          previous=$sum
        done
        kill -KILL "$tool" 2>/dev/null || true
        cat <&"$report" >/dev/null
        exec {report}<&-
        wait "$tracer" 2>/dev/null || true
        repair=0
        e2fsck -fy "$snapshot" >"$work/e2fsck.log" 2>&1 || repair=$?
        if ((repair > 1)); then
          fail "$run, SIGSTOP at $call #$n: e2fsck ended with $repair"
          continue
        fi
        local disk_device=$device
        attach --read-only "$snapshot"
        mount -t ext4 -o ro "$device" "$view"
        mounted+=("$view")
        rm -rf -- "$work/replay"
        mkdir -p "$work/replay"
        cp -a --preserve=all -- "$view/pkgs" "$work/replay/pkgs"
        detach "$view" "$device"
        device=$disk_device
        check_left "$work/replay" "$run, power cut at $call #$n"
        stops=$((stops + 1))
      done
    done
    unset counts
  done
  echo "power cuts (SIGSTOP and a copy of the ext4 image): $stops"
}
loop_part

if ((${#failures[@]})); then
  printf 'FAILED: %s\n' "${failures[@]}"
  exit 1
fi
echo "every point left the original or the signed package, or a whole copy whose advice puts it back"
