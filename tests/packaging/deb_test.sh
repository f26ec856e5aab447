#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cpack builds the Debian package: its metadata is right, its dependencies
# are the packages of the libraries the binary links, it holds the copyright
# and changelog Debian asks for, lintian accepts it, and unpacked into a
# scratch root (dpkg -x) its binary runs, is hardened and stripped, and the
# manual page and the completions sit where man and the shells look for them.

source "$(dirname "$0")/common.sh"

need cpack cmake
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need file file
need readelf binutils
need mandoc mandoc
need zsh zsh
need fish fish
bash_completion=/usr/share/bash-completion/bash_completion
[[ -f $bash_completion ]] || {
  echo "FAIL: $bash_completion is missing; install the Debian package bash-completion" >&2
  exit 1
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
[[ $version ]] || fail "no project version in $build/CMakeCache.txt"

if ! make_package DEB; then
  fail "cpack failed"
  finish
fi
deb=$scratch/out/dravelin_${version}_$arch.deb
if [[ ! -f $deb ]]; then
  fail "cpack made no $(basename "$deb")"
  ls "$scratch/out" >&2
  finish
fi

# Metadata.
field() { dpkg-deb --field "$deb" "$1"; }
expect_text "Package" dravelin "$(field Package)"
expect_text "Version" "$version" "$(field Version)"
expect_text "Architecture" "$arch" "$(field Architecture)"
expect_text "Maintainer" "$test_maintainer" "$(field Maintainer)"
description=$(field Description)
summary=$(head -n1 <<<"$description")
[[ $summary == *Tavrin* && ${#summary} -le 80 ]] || fail "Description's summary line: \"$summary\""
(($(wc -l <<<"$description") >= 3)) || fail "Description has no long text: \"$description\""
[[ $(field Installed-Size) =~ ^[0-9]+$ ]] || fail "Installed-Size: $(field Installed-Size)"

# Dependencies: every library the binary needs is provided by a package named
# in Depends, and every Depends entry is satisfied by what is installed here.
mkdir "$scratch/root"
dpkg-deb -x "$deb" "$scratch/root"
binary=$scratch/root/usr/bin/dravelin
depends=$(field Depends)
declare -A depended=()
while read -r entry; do
  [[ $entry ]] || continue
  if [[ ! $entry =~ ^([a-z0-9][a-z0-9.+-]*)(\ \((>=|<=|>>|<<|=)\ ([^\)]+)\))?$ ]]; then
    fail "Depends entry \"$entry\" is not a package with an optional version"
    continue
  fi
  name=${BASH_REMATCH[1]}
  depended[$name]=1
  installed=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null | head -n1) ||
    { fail "Depends names $name, which is not installed here"; continue; }
  if [[ ${BASH_REMATCH[2]} ]] &&
    ! dpkg --compare-versions "$installed" "${BASH_REMATCH[3]}" "${BASH_REMATCH[4]}"; then
    fail "Depends: $entry, but $name $installed is installed"
  fi
done < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ *$//')
libraries=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[[ $libraries ]] || fail "the packaged binary needs no shared library: it is statically linked"
for library in $libraries; do
  # ldd shows the dynamic loader by its path alone.
  path=$(ldd "$binary" | sed -n "s|^\t$library => \(/[^ ]*\) .*|\1|p; s|^\t\(/[^ ]*/$library\) .*|\1|p")
  [[ $path ]] || { fail "ldd does not find $library"; continue; }
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null) ||
    { fail "no installed package holds $path"; continue; }
  owner=${owner%%:*}
  [[ ${depended[$owner]-} ]] || fail "$library comes from $owner, which Depends does not name: $depends"
done

# Contents: exactly these files, owned by root, with these modes.
expect_text "files in the package" "$(LC_ALL=C sort <<'LIST'
-rwxr-xr-x root/root ./usr/bin/dravelin
-rw-r--r-- root/root ./usr/share/bash-completion/completions/dravelin
-rw-r--r-- root/root ./usr/share/doc/dravelin/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/dravelin/copyright
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/dravelin.fish
-rw-r--r-- root/root ./usr/share/man/man1/dravelin.1.gz
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_dravelin
LIST
)" "$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort)"

# The unpacked binary runs, and is the kind Debian accepts.
check_binary "$binary"
check_linking "$binary"
check_hardening "$binary"

# The copyright file: the machine-readable one from the sources, naming the
# licence whose text every Debian system has, which is the text of LICENSE.
doc=$scratch/root/usr/share/doc/dravelin
cmp -s "$source_dir/packaging/debian/copyright" "$doc/copyright" ||
  fail "the packaged copyright file differs from packaging/debian/copyright"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" ||
  fail "the copyright file is not in the machine-readable format"
expect_text "licences in the copyright file" "License: Apache-2.0
License: Apache-2.0" "$(grep '^License:' "$doc/copyright")"
common_licence=$(sed -n 's|.*"\(/usr/share/common-licenses/[^"]*\)".*|\1|p' "$doc/copyright")
[[ $common_licence == /usr/share/common-licenses/Apache-2.0 ]] ||
  fail "the copyright file points at \"$common_licence\", not the Apache-2.0 text"
[[ ! -f $common_licence ]] || cmp -s "$source_dir/LICENSE" "$common_licence" ||
  fail "LICENSE is not the text of $common_licence"

# The changelog: gzipped without name or time stamp (gzip -n), in Debian's
# format, its newest entry of this version and signed by the maintainer.
changelog=$doc/changelog.gz
header=$(od -An -tu1 -N8 "$changelog" | tr -s ' ' | sed 's/^ //')
[[ $header =~ ^31\ 139\ 8\ ([0-9]+)\ 0\ 0\ 0\ 0$ ]] && ((!(BASH_REMATCH[1] & 8))) ||
  fail "changelog.gz was not made with gzip -n: header $header"
gzip -dc "$changelog" >"$scratch/changelog"
parsed=$(dpkg-parsechangelog -l "$scratch/changelog" 2>&1) || fail "dpkg-parsechangelog: $parsed"
changelog_field() { sed -n "s/^$1: //p" <<<"$parsed"; }
expect_text "changelog Source" dravelin "$(changelog_field Source)"
expect_text "changelog Version" "$version" "$(changelog_field Version)"
expect_text "changelog Maintainer" "$test_maintainer" "$(changelog_field Maintainer)"
if grep -q '^#' "$scratch/changelog"; then fail "the changelog holds the template's comment lines"; fi

# lintian, at its default level and pedantic: no error, no warning, no
# pedantic finding. Its informational notes are listed in docs/packaging.md.
if have_checker lintian lintian; then
  status=0
  findings=$(lintian --pedantic "$deb" 2>"$scratch/lintian.err") || status=$?
  expect_text "lintian --pedantic $(basename "$deb")" "" "$findings"
  ((status == 0)) || fail "lintian ended with status $status: $(cat "$scratch/lintian.err")"
fi

# The manual page: gzipped, clean, and the page of this version.
page=$scratch/root/usr/share/man/man1/dravelin.1.gz
[[ $(file -b "$page") == gzip* ]] || fail "the manual page is not gzipped: $(file -b "$page")"
expect_text "mandoc -T lint of the packaged page" "" "$(mandoc -T lint "$page" 2>&1)"
mandoc -T ascii "$page" | grep -q "dravelin $version" || fail "the packaged page is not of version $version"

# The completions sit where the shells of this system look for them.
found=$(env -i PATH="$PATH" HOME="$scratch/home" XDG_DATA_DIRS="$scratch/root/usr/share" \
  BASH_COMPLETION_USER_DIR="$scratch/none" bash --norc --noprofile -c '
    source "$1"
    if declare -F _comp_load >/dev/null; then _comp_load dravelin; else __load_completion dravelin; fi &&
      complete -p dravelin' _ "$bash_completion") || true
[[ $found == *"-F _dravelin"* ]] || fail "bash-completion does not load the packaged completion: $found"
grep -qx /usr/share/zsh/vendor-completions <<<"$(zsh -fc 'print -l $fpath')" ||
  fail "zsh does not search /usr/share/zsh/vendor-completions"
zsh -fc 'fpath=("$1" $fpath); autoload -Uz compinit && compinit -u -D && [[ $_comps[dravelin] == _dravelin ]]' \
  _ "$scratch/root/usr/share/zsh/vendor-completions" || fail "compinit does not take up the packaged zsh completion"
found=$(env -i PATH="$scratch/root/usr/bin:$PATH" HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" \
  XDG_DATA_HOME="$scratch/data" XDG_DATA_DIRS="$scratch/root/usr/share" \
  fish -c 'complete -C "dravelin "' | cut -f1 | LC_ALL=C sort)
expect_text "fish completion of the packaged dravelin" "$(usage_commands "$binary" | LC_ALL=C sort)" "$found"

finish
