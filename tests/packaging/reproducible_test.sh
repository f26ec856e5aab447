#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What makes the build reproducible, checked on the build folder: the
# binary names neither the source folder nor the build folder, its debug
# information names the sources under /usr/src/dravelin-<version>; the
# manual page carries the date of the sources; every date in the packages is
# the one they are made for, and packing again under another time zone,
# locale and clock (and, for the folders' modes, umask) gives the same bytes.

source "$(dirname "$0")/common.sh"

need cpack cmake
need dpkg-deb dpkg
need rpm rpm
need readelf binutils
need strings binutils

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ $version ]] || fail "no project version in $build/CMakeCache.txt"
source_prefix=/usr/src/dravelin-$version

# The binary, with its debug information: no folder of this build in it,
# and the debug information is there, under the mapped names.
for binary in "$build/dravelin"; do
  for folder in "$source_dir" "$build"; do
    count=$(strings -a "$binary" | grep -cF "$folder") || true
    ((count == 0)) || fail "$binary names $folder $count times: $(strings -a "$binary" | grep -F -m3 "$folder")"
  done
  sections=$(readelf -SW "$binary")
  if grep -q ' \.debug_info ' <<<"$sections"; then
    units=$(readelf --debug-dump=info "$binary" | grep -E 'DW_AT_comp_dir' | sed 's/.*: //' | LC_ALL=C sort -u)
    expect_text "compilation folders in $binary's debug information" "$source_prefix/build" \
      "$(grep -F "$source_prefix" <<<"$units")"
    # Units of the toolchain's own libraries may name their folders; none of
    # the tool's may be anything but the mapped one.
    grep -q "^$source_prefix/build$" <<<"$units" || fail "$binary has no unit compiled in $source_prefix/build"
  else
    fail "$binary has no debug information to check"
  fi
done

# The date the build takes for its sources, as cpack got it.
epoch=$(source_date_epoch)
[[ $epoch =~ ^[0-9]+$ ]] || fail "CPackConfig.cmake has no date of the sources: \"$epoch\""
expect_text "the manual page's date" ".TH DRAVELIN 1 $(date -u -d "@$epoch" +%F) \"dravelin $version\" \"User Commands\"" \
  "$(grep '^\.TH ' "$build/docs/dravelin.1")"

# Packages made for another date than the build's: a leap day, a Tuesday.
date=951782400
date_text=$(LC_ALL=C date -u -R -d "@$date")

# pack KIND OUT [COMMAND...]: makes the package of generator KIND in OUT,
# for the date above, running cpack through COMMAND; shows cpack's output
# and fails when cpack does.
pack() {
  local generator=$1 out=$2
  shift 2
  "$@" cpack -G "$generator" --config "$build/CPackConfig.cmake" -B "$out" \
    -D CPACK_DRAVELIN_MAINTAINER="$test_maintainer" -D CPACK_DRAVELIN_SOURCE_DATE_EPOCH="$date" \
    >"$out.log" 2>&1 || {
    cat "$out.log" >&2
    return 1
  }
}

# The second run: another time zone and locale, and a clock 398 days ahead
# when faketime is there.
other=(env TZ=LINT-14 LC_ALL=C)
if have_checker faketime faketime; then
  other+=(DONT_FAKE_MONOTONIC=1 faketime -f +398d)
fi

for generator in DEB RPM; do
  pack "$generator" "$scratch/$generator-1" env TZ=UTC LC_ALL=C.UTF-8 || fail "cpack -G $generator failed"
  pack "$generator" "$scratch/$generator-2" "${other[@]}" || fail "cpack -G $generator under ${other[*]} failed"
done
deb=$scratch/DEB-1/dravelin_${version}_$(dpkg --print-architecture).deb
rpm_file=$scratch/RPM-1/dravelin-$version-1.$(uname -m).rpm
[[ -f $deb && -f $rpm_file ]] || {
  fail "cpack made no $deb or no $rpm_file"
  finish
}
for package in "$deb" "$rpm_file"; do
  again=${package/-1\//-2/}
  cmp -s "$package" "$again" ||
    fail "$(basename "$package") packed again under another time zone, locale and clock differs: $(cmp "$package" "$again")"
done

# The Debian package: every member of the ar archive and of both tar
# archives dated $date, owned by root, and the changelog's entry of this
# version dated $date.
utc_date=$(TZ=UTC date -d "@$date" '+%Y-%m-%d %H:%M:%S')
times=$( (TZ=UTC dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time
  dpkg-deb --ctrl-tarfile "$deb" | TZ=UTC tar -tv --full-time) | awk '{print $2, $4, $5}' | LC_ALL=C sort -u)
expect_text "owners and times of the .deb's files" "root/root $utc_date" "$times"
ar_times=$(TZ=UTC ar tv "$deb" | awk '{print $2, $4, $5, $6, $7}' | LC_ALL=C sort -u)
expect_text "owners and times of the .deb's members" "0/0 $(TZ=UTC date -d "@$date" '+%b %e %H:%M %Y' | tr -s ' ')" \
  "$(tr -s ' ' <<<"$ar_times")"
mkdir "$scratch/root"
dpkg-deb -x "$deb" "$scratch/root"
expect_text "the changelog's date" " -- $test_maintainer  $date_text" \
  "$(gzip -dc "$scratch/root/usr/share/doc/dravelin/changelog.gz" | grep -m1 '^ -- ')"

# The RPM package: build time and file times $date, the build host the
# configured one, the changelog dated $date.
expect_text "rpm's build time and host" "$date reproducible" \
  "$(rpm -qp --qf '%{BUILDTIME} %{BUILDHOST}\n' "$rpm_file")"
expect_text "rpm's file times" "$date" "$(rpm -qp --qf '[%{FILEMTIMES}\n]' "$rpm_file" | LC_ALL=C sort -u)"
expect_text "rpm's changelog date" "* $(LC_ALL=C date -u -d "@$date" '+%a %b %d %Y') $test_maintainer - $version-1" \
  "$(TZ=UTC rpm -qp --changelog "$rpm_file" | head -n1)"

# Under umask 077 the packages' folders still have mode 755.
(umask 077 && pack DEB "$scratch/DEB-umask") || fail "cpack under umask 077 failed"
modes=$(dpkg-deb -c "$scratch/DEB-umask/$(basename "$deb")" | awk '$1 ~ /^d/ {print $1}' | LC_ALL=C sort -u)
expect_text "modes of the .deb's folders packed under umask 077" drwxr-xr-x "$modes"
(umask 077 && pack RPM "$scratch/RPM-umask") || fail "cpack -G RPM under umask 077 failed"
modes=$(rpm -qp --qf '[%{FILEMODES:perms}\n]' "$scratch/RPM-umask/$(basename "$rpm_file")" | grep '^d' | LC_ALL=C sort -u)
expect_text "modes of the .rpm's folders packed under umask 077" drwxr-xr-x "$modes"

finish
