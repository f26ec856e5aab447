#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cpack -G RPM builds the package for Fedora and openSUSE: its metadata and
# changelog are right, it holds exactly the binary, the manual page, the
# completions and the licence where those systems look for them, rpmlint
# finds nothing but what docs/packaging.md lists, and unpacked (rpm2cpio) its
# binary runs, is hardened and stripped, and links only glibc.

source "$(dirname "$0")/common.sh"

need cpack cmake
need rpmbuild rpm
need rpm rpm
need rpm2cpio rpm2cpio
need cpio cpio
need readelf binutils

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(uname -m)
[[ $version ]] || fail "no project version in $build/CMakeCache.txt"

if ! make_package RPM; then
  fail "cpack -G RPM failed"
  finish
fi
rpm_file=$scratch/out/dravelin-$version-1.$arch.rpm
if [[ ! -f $rpm_file ]]; then
  fail "cpack made no $(basename "$rpm_file")"
  ls "$scratch/out" >&2
  finish
fi

# Metadata, as rpm -qip shows it.
info=$(rpm -qip "$rpm_file")
field() { sed -n "s/^$1 *: //p" <<<"$info" | sed 's/ *$//'; }
expect_text "Name" dravelin "$(field Name)"
expect_text "Version" "$version" "$(field Version)"
expect_text "Release" 1 "$(field Release)"
expect_text "Architecture" "$arch" "$(field Architecture)"
expect_text "License" Apache-2.0 "$(field License)"
expect_text "Packager" "$test_maintainer" "$(field Packager)"
# A relocatable package names its prefixes here; the manual page and the
# completions work only under /usr.
expect_text "Relocations" "" "$(field Relocations)"
summary=$(field Summary)
[[ $summary == [A-Z]*Tavrin* && ${#summary} -le 80 ]] || fail "Summary: \"$summary\""
description=$(sed -n '/^Description :/,$p' <<<"$info" | tail -n +2)
[[ $description == *"Tavrin platform SDK"* ]] && (($(wc -l <<<"$description") >= 3)) ||
  fail "Description: \"$description\""

# The files, where Fedora and openSUSE look for them, and nothing else
# beside the build-id links that rpmbuild adds for the binary.
expect_text "files in the package" "/usr/bin/dravelin
/usr/share/bash-completion/completions/dravelin
/usr/share/fish/vendor_completions.d/dravelin.fish
/usr/share/licenses/dravelin
/usr/share/licenses/dravelin/LICENSE
/usr/share/man/man1/dravelin.1.gz
/usr/share/zsh/site-functions/_dravelin" \
  "$(rpm -qlp "$rpm_file" | grep -v '^/usr/lib/\.build-id\(/\|$\)' | LC_ALL=C sort)"
expect_text "licence files" /usr/share/licenses/dravelin/LICENSE "$(rpm -qpL "$rpm_file")"
expect_text "modes and owners" "-rwxr-xr-x root root /usr/bin/dravelin
-rw-r--r-- root root /usr/share/licenses/dravelin/LICENSE" \
  "$(rpm -qlvp "$rpm_file" | awk '$9 == "/usr/bin/dravelin" || $9 ~ /LICENSE$/ {print $1, $3, $4, $9}')"

# The changelog: the entries of the Debian changelog, the newest for this
# version and release, signed by the maintainer.
changelog=$(rpm -qp --changelog "$rpm_file")
[[ $(head -n1 <<<"$changelog") =~ ^\*\ [A-Z][a-z]{2}\ [A-Z][a-z]{2}\ [0-9]{1,2}\ [0-9]{4}\ (.*)\ -\ (.*)$ ]] ||
  fail "the changelog's first line is not an RPM changelog entry: $(head -n1 <<<"$changelog")"
expect_text "changelog signer" "$test_maintainer" "${BASH_REMATCH[1]-}"
expect_text "changelog version" "$version-1" "${BASH_REMATCH[2]-}"
(($(grep -c '^- ' <<<"$changelog") >= 1)) || fail "the changelog has no items: $changelog"

# Dependencies: glibc only, as rpmbuild finds them.
requires=$(rpm -qp --requires "$rpm_file")
grep -q '^libc\.so\.6' <<<"$requires" || fail "the package does not require glibc: $requires"
if grep -E '^lib(stdc\+\+|gcc_s)' <<<"$requires"; then fail "the package requires more than glibc"; fi

# Unpacked, the binary runs and is of the kind the package must hold.
mkdir "$scratch/root"
(cd "$scratch/root" && rpm2cpio "$rpm_file" | cpio -idm --quiet)
binary=$scratch/root/usr/bin/dravelin
check_binary "$binary"
check_linking "$binary"
check_hardening "$binary"
cmp -s "$source_dir/LICENSE" "$scratch/root/usr/share/licenses/dravelin/LICENSE" ||
  fail "the packaged licence differs from LICENSE"
cmp -s "$source_dir/completions/_dravelin" "$scratch/root/usr/share/zsh/site-functions/_dravelin" ||
  fail "the packaged zsh completion differs from its source"
cmp -s "$build/docs/dravelin.1.gz" "$scratch/root/usr/share/man/man1/dravelin.1.gz" ||
  fail "the packaged manual page differs from the built one"

# rpmlint, set up as Fedora and openSUSE set it up: nothing but these
# findings, each of which docs/packaging.md explains.
accepted=(
  "E: no-signature"                      # signing a release is its publisher's step
  "W: no-url-tag"                        # the project has no home page to name
  "W: no-manual-page-for-binary dravelin" # rpmlint 2.4.0 compares the section, not the name
)
if have_checker rpmlint rpmlint; then
  report=$(rpmlint -c "$source_dir/packaging/rpm/rpmlint.toml" "$rpm_file" 2>&1) || true
  grep -q '1 packages and 0 specfiles checked' <<<"$report" || fail "rpmlint did not check the package: $report"
  findings=$(sed -n "s/^dravelin\\.$arch: //p" <<<"$report")
  for finding in "${accepted[@]}"; do
    findings=$(grep -vxF -- "$finding" <<<"$findings") || true
  done
  expect_text "rpmlint findings beyond those docs/packaging.md lists" "" "$findings"
fi

finish
