#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cmake --install --strip puts the binary, the manual page, the three
# completions and the licence where they belong, under the default prefix
# and under /usr; the installed binary runs, is stripped and hardened, and
# links glibc as a shared library; the install's manifest lists them all, so
# that removing what it lists uninstalls the tool.

source "$(dirname "$0")/common.sh"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ $version ]] || fail "no project version in $build/CMakeCache.txt"
epoch=$(source_date_epoch)
[[ $epoch ]] || fail "no date of the sources in $build/CPackConfig.cmake"
page_date=$(date -u -d "@${epoch:-0}" +%F)

# Every file an installation under PREFIX must hold, and nothing else.
expected_files() {
  local prefix=$1 zsh_folder=$2
  LC_ALL=C sort <<LIST
$prefix/bin/dravelin
$prefix/share/bash-completion/completions/dravelin
$prefix/share/doc/dravelin/LICENSE
$prefix/share/fish/vendor_completions.d/dravelin.fish
$prefix/share/man/man1/dravelin.1.gz
$prefix/share/zsh/$zsh_folder/_dravelin
LIST
}

# Installs under PREFIX into an empty folder and checks what arrived.
# With "hardened", hardening-check vouches for the binary too.
check_install() {
  local prefix=$1 zsh_folder=$2 hardened=${3:-} root=$scratch/root
  rm -rf "$root"
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" --strip >/dev/null
  expect_text "files installed under $prefix" "$(expected_files "$prefix" "$zsh_folder")" \
    "$(cd "$root" && find . -type f -o -type l | sed 's/^\.//' | LC_ALL=C sort)"

  cmp -s "$source_dir/completions/dravelin.bash" "$root$prefix/share/bash-completion/completions/dravelin" ||
    fail "the bash completion under $prefix differs from its source"
  cmp -s "$source_dir/completions/dravelin.fish" "$root$prefix/share/fish/vendor_completions.d/dravelin.fish" ||
    fail "the fish completion under $prefix differs from its source"
  cmp -s "$source_dir/completions/_dravelin" "$root$prefix/share/zsh/$zsh_folder/_dravelin" ||
    fail "the zsh completion under $prefix differs from its source"
  cmp -s "$source_dir/LICENSE" "$root$prefix/share/doc/dravelin/LICENSE" ||
    fail "the licence under $prefix differs from LICENSE"

  # The page is the source with the version and the date of the sources
  # filled in, gzipped.
  local page
  page=$(gzip -dc "$root$prefix/share/man/man1/dravelin.1.gz") || fail "the manual page is not gzipped"
  expect_text "manual page under $prefix" \
    "$(sed "s/@PROJECT_VERSION@/$version/; s/^\(\.TH [^ ]* [^ ]* \)[0-9-]* /\1$page_date /" \
      "$source_dir/docs/dravelin.1")" "$page"

  [[ -x $root$prefix/bin/dravelin ]] || fail "$prefix/bin/dravelin is not executable"
  check_binary "$root$prefix/bin/dravelin"
  check_linking "$root$prefix/bin/dravelin"
  [[ $hardened ]] && check_hardening "$root$prefix/bin/dravelin"

  # The README's uninstall: the manifest of the install lists every file it
  # wrote, and removing them leaves nothing but folders.
  expect_text "install_manifest.txt of the install under $prefix" "$(expected_files "$prefix" "$zsh_folder")" \
    "$(LC_ALL=C sort "$build/install_manifest.txt")"
  (cd "$root" && sed 's|^/||' "$build/install_manifest.txt" | xargs rm) ||
    fail "xargs rm of the manifest under $prefix failed"
  expect_text "files left under $prefix once the manifest's are removed" "" \
    "$(cd "$root" && find . ! -type d)"
}

# zsh searches share/zsh/site-functions under its own prefix, while Debian's
# zsh reads the completions of /usr from share/zsh/vendor-completions.
check_install /usr/local site-functions
check_install /opt/dravelin site-functions
check_install /usr vendor-completions hardened

finish
