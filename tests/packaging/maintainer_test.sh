#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cpack makes no package without a maintainer that someone can write to:
# none at all, no name, or a mail host that is not on the internet stops it
# before anything is packaged, with a message that says how to name one.

source "$(dirname "$0")/common.sh"

need cpack cmake

# Pairs of a generator and a maintainer that it must refuse.
cases=(
  DEB ""
  RPM ""
  DEB "dravelin developers <dravelin@localhost>"
  DEB "Jane Packager <jane@mailhost>"
  RPM "Jane Packager <jane@host.localdomain>"
  DEB "Jane Packager <jane@host.invalid>"
  DEB "<jane@example.org>"
  DEB "Jane Packager jane@example.org"
  RPM "Jane Packager <jane@example.org> Joe <joe@example.org>"
)
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  generator=${cases[i]} maintainer=${cases[i + 1]}
  rm -rf "$scratch/out"
  status=0
  cpack -G "$generator" --config "$build/CPackConfig.cmake" -B "$scratch/out" \
    -D CPACK_DRAVELIN_MAINTAINER="$maintainer" >"$scratch/cpack.log" 2>&1 || status=$?
  what="cpack -G $generator with maintainer \"$maintainer\""
  ((status != 0)) || fail "$what succeeded"
  # cmake wraps its messages: compare them as one line.
  message=$(tr -s ' \n' '  ' <"$scratch/cpack.log")
  [[ $message == *'-DDRAVELIN_PACKAGE_MAINTAINER="Your Name <you@your.domain>"'* ]] ||
    fail "$what does not say how to name a maintainer: $message"
  packages=$(find "$scratch/out" -name '*.deb' -o -name '*.rpm' 2>/dev/null) || true
  [[ -z $packages ]] || fail "$what left $packages"
done

finish
