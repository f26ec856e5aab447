#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The entry program of the cancel and bounds tests, in the place of the
# stand-in's own, which waits beside it as standin-chroot. It leads the
# run's process group, which it adds to the file "leftovers" of the test's
# folder (the one that holds the SDK) for the test to kill at its end: by
# its id as the test sees it, which /proc/self tells even inside a PID
# namespace of its own. Then it runs the test's code, the file entry-body
# beside it, which knows the stand-in as $standin, the test's folder as
# $folder, and write_pid.
here=$(dirname "$0")
# shellcheck disable=SC2034 # for the body
standin=$here/standin-chroot
folder=$(cd "$here/.." && pwd)
read -r self _ </proc/self/stat && echo "-$self" >>"$folder/leftovers"

# Writes the pid $1 to the file $2 of the test's folder whole, at once.
write_pid() {
  echo "$1" >"$folder/$2.new" && mv "$folder/$2.new" "$folder/$2"
}

# shellcheck source=/dev/null
source "$here/entry-body"
