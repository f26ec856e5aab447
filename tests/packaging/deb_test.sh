#!/usr/bin/env bash
# cpack builds the Debian package: its metadata is right, its dependencies
# are the packages of the libraries the binary links, and unpacked into a
# scratch root (dpkg -x) it runs and puts the manual page and the
# completions where man and the shells look for them.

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

if ! cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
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
expect_text "Maintainer" "dravelin developers <dravelin@localhost>" "$(field Maintainer)"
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
# A static binary needs no library, and its package then depends on nothing.
[[ $libraries || -z $depends ]] || fail "the binary needs no shared library, yet Depends: $depends"
for library in $libraries; do
  path=$(ldd "$binary" | sed -n "s|^\t$library => \(/[^ ]*\) .*|\1|p")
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
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/dravelin.fish
-rw-r--r-- root/root ./usr/share/man/man1/dravelin.1.gz
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_dravelin
LIST
)" "$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort)"

# The unpacked binary runs.
check_binary "$binary"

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
