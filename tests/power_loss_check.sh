#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What a sign leaves on the disk when the power goes at a bad moment.
#
#   power_loss_check.sh DRAVELIN STANDIN_SDK
#
# The package lies on an ext4 file system in an image file on a loop device.
# At chosen moments of a sign the image file is copied, as the disk would be
# found after a power cut: what the tool wrote but did not sync is not there
# (or only what a journal commit happened to take along). Each copy is
# repaired with e2fsck and mounted read-only, and must hold the original or
# the signed package, a copy of the original beside it that is whole
# wherever the original would otherwise be lost, and after a success the
# signed bytes. The moments:
#
#   a  the delete run, before the signer writes, once a journal commit has
#      had time to happen
#   b  the sign run, once the signer wrote the package in place and synced
#      that write (the run then fails)
#   c  right after the tool ended, having put the package back
#   d  right after "RPM signed successfully"
#
# Needs root, loop devices, mkfs.ext4, e2fsck and getfattr; ends with status
# 77 (skipped) and the reason where something is missing.
set -euo pipefail

readonly skipped=77
if (($# != 2)); then
  echo "usage: $0 DRAVELIN STANDIN_SDK" >&2
  exit 2
fi
dravelin=$(realpath -- "$1")
standin=$(realpath -- "$2")

skip() {
  echo "skipped: $*"
  exit "$skipped"
}
((EUID == 0)) || skip "needs root, to attach loop devices and mount file systems"
for program in losetup mount umount mkfs.ext4 e2fsck getfattr sha256sum stat cmp sync; do
  command -v "$program" >/dev/null || skip "$program is missing (tools/setup --test installs it)"
done

# shellcheck source=tests/image_support.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/image_support.sh" dravelin-power-loss

# The file system, with ext4's default options but for the commit interval:
# a commit every second instead of every five, so that the wait for a
# commit at moment a is short. A commit is what writes the names and sizes
# that the tool changed without a sync, and not the bytes of a file the tool
# did not sync: it is what makes a missing sync show.
image=$work/disk.img
truncate -s 32M "$image"
mkfs.ext4 -q -F "$image" || skip "mkfs.ext4 cannot make a file system"
mkdir "$work/disk" "$work/view" "$work/snapshots"
attach "$image" || skip "no loop device can be attached (losetup --find)"
if ! mount -t ext4 -o commit=1 "$device" "$work/disk"; then
  skip "cannot mount a loop device here"
fi
mounted+=("$work/disk")
disk=$work/disk

# The package: bytes that no signer or restore could make by chance, enough
# of them to span many blocks. The signed package is what the stand-in's
# signer makes of it, the same bytes every time.
mkdir "$disk/pkgs"
head -c 262144 /dev/urandom >"$work/original.rpm"
cp "$work/original.rpm" "$work/signed.rpm"
key=$standin/demo/demo-key.pem
cert=$standin/demo/demo-cert.pem
"$standin/bin/rpmsign-external" sign --key="$key" --cert="$cert" "$work/signed.rpm"
size=$(stat -c %s "$work/original.rpm")
read -r checksum _ < <(sha256sum "$work/original.rpm")
record="1 $size $checksum"

# The entry program: the stand-in SDK, but for the snapshots and, in the run
# named "interrupted", a sign run that fails once it signed and synced.
quoted_image=$(printf %q "$image")
quoted_snapshots=$(printf %q "$work/snapshots")
quoted_standin=$(printf %q "$standin/sdk-chroot")
cat >"$work/sdk-chroot" <<END
#!/bin/bash
set -u
package=\${@: -1}
snapshot() { cp --sparse=always -- $quoted_image $quoted_snapshots/"\$1.img"; }
if [[ \${POWER_LOSS_RUN-} == interrupted ]]; then
  case \${2-} in
    delete)
      sleep 3
      snapshot a
      ;;
    sign)
      $quoted_standin "\$@" || exit
      sync -- "\$package" || exit
      snapshot b
      echo 'signed in place, then failed' >&2
      exit 1
      ;;
  esac
fi
exec $quoted_standin "\$@"
END
chmod 755 "$work/sdk-chroot"
mkdir "$work/sdk"
mv "$work/sdk-chroot" "$work/sdk/sdk-chroot"

failures=()
fail() { failures+=("$*"); }
# Whether the file $1 holds exactly the text $2.
holds_text() { printf '%s' "$2" | cmp -s - "$1"; }

# Runs the tool on the package in the file system: $status, and its output
# in $work/out and $work/err.
sign() {
  status=0
  (cd "$disk" && env POWER_LOSS_RUN="$1" \
    "$dravelin" sign --psdkPath "$work/sdk" --rpmPath pkgs/p.rpm \
    --keyPath "$key" --certPath "$cert" >"$work/out" 2>"$work/err") || status=$?
}

# Why the copy at $1 is not one the tool could trust; nothing when it is.
flaws_of_copy() {
  local held value owner
  held=$(contents "$1")
  [[ $held == original ]] || echo "it holds $held, not the original's $size bytes;"
  [[ -f $1 && ! -L $1 ]] || return 0
  value=$(getfattr --absolute-names --only-values -n user.dravelin.backup -- "$1" 2>/dev/null) ||
    value='(none)'
  # Then the inode of the package's file, its mode, and its name.
  [[ $value == "$record "[0-9]*" "[0-7][0-7][0-7][0-7]" kept p.rpm" ]] ||
    echo "its record is $value, not $record <inode> <mode> kept p.rpm;"
  owner=$(stat -c '%a %u %h' -- "$1")
  [[ $owner == "600 0 1" ]] ||
    echo "mode, owner and links are $owner, not 600 0 1;"
}

# Checks the snapshot $1 ($2 describes its moment): the package holds one of
# the words in $3; the copy is "whole" (there and whole), "whole-if-there"
# or "gone".
check() {
  local moment=$1 label="$1 ($2)" allowed=$3 copy_rule=$4 snapshot=$work/snapshots/$1.img
  local repair=0 held copy flaws
  if [[ ! -f $snapshot ]]; then
    fail "$label: no snapshot was taken (the SDK run did not come to it)"
    return
  fi
  e2fsck -fy "$snapshot" >"$work/e2fsck-$moment.log" 2>&1 || repair=$?
  if ((repair >= 4)); then
    fail "$label: e2fsck could not repair the file system (status $repair)"
    return
  fi
  attach --read-only "$snapshot"
  mount -t ext4 -o ro "$device" "$work/view"
  mounted+=("$work/view")

  held=$(contents "$work/view/pkgs/p.rpm")
  [[ " $allowed " == *" $held "* ]] ||
    fail "$label: the package holds $held, where it must hold: $allowed"
  copy=$work/view/pkgs/.p.rpm.dravelin-backup
  if [[ -e $copy || -L $copy ]]; then
    if [[ $copy_rule == gone ]]; then
      fail "$label: the copy .p.rpm.dravelin-backup is still there"
    else
      flaws=$(flaws_of_copy "$copy" | tr '\n' ' ')
      [[ -z $flaws ]] || fail "$label: the copy .p.rpm.dravelin-backup is not whole: $flaws"
    fi
  elif [[ $copy_rule == whole ]]; then
    fail "$label: there is no copy .p.rpm.dravelin-backup, though the SDK runs"
  fi
  detach "$work/view" "$device"
}

cp "$work/original.rpm" "$disk/pkgs/p.rpm"
sync -f "$disk"

# A sign that fails after the signer wrote: moments a, b and c.
sign interrupted
cp --sparse=always -- "$image" "$work/snapshots/c.img"
if [[ $status != 1 ]] ||
  ! holds_text "$work/err" $'Error: Exception: signed in place, then failed\n\n'; then
  fail "the failing sign ended with status $status and said: $(<"$work/err")"
fi
[[ $(contents "$disk/pkgs/p.rpm") == original ]] ||
  fail "the failed sign did not put the package back: it holds $(contents "$disk/pkgs/p.rpm")"

# A sign that succeeds: moment d.
sign succeeds
cp --sparse=always -- "$image" "$work/snapshots/d.img"
if [[ $status != 0 ]] || ! holds_text "$work/out" $'RPM signed successfully: pkgs/p.rpm\n'; then
  fail "the sign ended with status $status and said: $(<"$work/out") $(<"$work/err")"
fi
[[ $(contents "$disk/pkgs/p.rpm") == signed ]] ||
  fail "the sign did not sign the package: it holds $(contents "$disk/pkgs/p.rpm")"

check a "before the signer writes" "original" whole
# The signer synced its write: a snapshot without it is not what this test
# means to look at.
check b "the signer wrote in place and synced" "signed" whole
check c "the failed sign was put back" "original" whole-if-there
check d "after RPM signed successfully" "signed" gone

if ((${#failures[@]})); then
  printf 'FAILED: %s\n' "${failures[@]}"
  exit 1
fi
echo "every snapshot holds the original or the signed package and, where it needs one, a whole copy"
