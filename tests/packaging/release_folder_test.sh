#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# tools/release builds in build/dist/, a folder of its own, and leaves alone
# build/release/, where the README's install builds and keeps the manifest
# that its uninstall reads; tools/check-reproducible looks for the build
# trees where tools/release makes them. The script runs in a repository of
# its own in the scratch folder, with cmake and cpack standing in for the
# real ones: what is checked is where it puts things, not the build, which
# tools/check-reproducible does in full.

source "$(dirname "$0")/common.sh"

if ! command -v git >/dev/null 2>&1; then
  echo "SKIPPED: git is missing, which tools/release needs; install the Debian package git" >&2
  exit $skip_status
fi

repo=$scratch/repo
mkdir -p "$repo/tools" "$repo/build/release" "$scratch/bin"
cp "$source_dir/tools/release" "$source_dir/tools/check-reproducible" "$repo/tools/"
cp "$source_dir/CMakeLists.txt" "$repo/"
git -C "$repo" init -q
git -C "$repo" add -A
git -C "$repo" -c user.name=test -c user.email=test@example.org commit -q -m sources
version=$(sed -n 's/^project(dravelin VERSION \([0-9.]*\) .*/\1/p' "$repo/CMakeLists.txt")
echo "installed" >"$repo/build/release/install_manifest.txt"

# cmake --preset P configures nothing; cmake --build --preset P leaves the
# files that tools/check-reproducible compares in build/P; cpack -G G ... -B
# FOLDER leaves the package that tools/release copies into dist/.
cat >"$scratch/bin/cmake" <<'STUB'
#!/bin/sh
if [ "$1" = --build ]; then
  mkdir -p "build/$3/docs" && echo binary >"build/$3/dravelin" && echo page >"build/$3/docs/dravelin.1.gz"
fi
STUB
cat >"$scratch/bin/cpack" <<STUB
#!/bin/sh
generator=\$2 folder=\$6
mkdir -p "\$folder"
case \$generator:\${folder##*-} in
  DEB:amd64) name=dravelin_${version}_amd64.deb ;;
  RPM:amd64) name=dravelin-$version-1.x86_64.rpm ;;
  DEB:arm64) name=dravelin_${version}_arm64.deb ;;
  RPM:arm64) name=dravelin-$version-1.aarch64.rpm ;;
esac
echo package >"\$folder/\$name"
STUB
chmod +x "$scratch/bin/cmake" "$scratch/bin/cpack"

(cd "$repo" && PATH="$scratch/bin:$PATH" tools/release --maintainer "Test <test@example.org>") \
  >"$scratch/release.log" 2>&1 || {
  cat "$scratch/release.log" >&2
  fail "tools/release failed"
}
expect_text "build/release after tools/release" "installed" \
  "$(cat "$repo/build/release/install_manifest.txt" 2>&1)"
expect_file "$repo/build/dist/dravelin-$version/CMakeLists.txt"
expect_text "dist/ after tools/release" "SHA256SUMS
dravelin-$version-1.aarch64.rpm
dravelin-$version-1.x86_64.rpm
dravelin-$version.tar.gz
dravelin_${version}_amd64.deb
dravelin_${version}_arm64.deb" "$(ls "$repo/dist" | LC_ALL=C sort)"

# The build trees that tools/check-reproducible compares, where it looks.
trees=$(sed -n 's/^  tree=\(.*\)$/\1/p' "$repo/tools/check-reproducible")
[[ $trees ]] || fail "tools/check-reproducible names no build tree"
for preset in default release-arm64; do
  tree=$(preset=$preset version=$version; eval "echo \"$trees\"")
  expect_file "$repo/$tree/dravelin"
  expect_file "$repo/$tree/docs/dravelin.1.gz"
done

finish
