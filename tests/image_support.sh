# SPDX-License-Identifier: Apache-2.0
# Sourced by the tests that mount file system images: a work folder of
# their own, $work, named after $1, and on any exit its clean-up: the mounts
# in `mounted` are unmounted and the loop devices in `attached` detached,
# the last first. The tests keep the package's bytes as $work/original.rpm
# and $work/signed.rpm.

work=$(mktemp -d "/tmp/$1-XXXXXX")
mounted=()
attached=()
cleanup() {
  local i
  cd /
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -- "${mounted[i]}" 2>/dev/null || umount -l -- "${mounted[i]}" 2>/dev/null || true
  done
  for device in "${attached[@]}"; do
    losetup -d "$device" 2>/dev/null || true
  done
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Attaches an image file to a free loop device: $device.
attach() {
  device=$(losetup --find --show "$@") || return 1
  attached+=("$device")
}
# Unmounts $1 and detaches $2, the last mount and device made.
detach() {
  umount -- "$1"
  unset 'mounted[${#mounted[@]}-1]'
  losetup -d "$2"
  unset 'attached[${#attached[@]}-1]'
}

# What a file holds: the original or the signed package, or what else.
contents() {
  if [[ ! -e $1 && ! -L $1 ]]; then
    echo "nothing"
  elif [[ -L $1 || ! -f $1 ]]; then
    echo "no regular file"
  elif cmp -s -- "$1" "$work/original.rpm"; then
    echo "original"
  elif cmp -s -- "$1" "$work/signed.rpm"; then
    echo "signed"
  else
    echo "$(stat -c %s -- "$1") other bytes"
  fi
}
