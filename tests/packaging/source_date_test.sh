#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Where the build takes the date of its sources from (cmake/Reproducible.cmake):
# SOURCE_DATE_EPOCH when it is set, else the date git archive wrote into a
# source tarball, else the last commit's date, else the clock with a warning;
# a SOURCE_DATE_EPOCH that is not a number stops the configure run. Checked
# on a small project that includes the module, in a git repository of its
# own, and in the tarball git archive makes of it.

source "$(dirname "$0")/common.sh"

need cmake cmake
need git git

# The project: the module, the tarball's date file and its attributes.
project=$scratch/project
mkdir -p "$project/cmake" "$project/packaging"
cp "$source_dir/cmake/Reproducible.cmake" "$project/cmake/"
cp "$source_dir/packaging/source-date-epoch" "$project/packaging/"
cp "$source_dir/.gitattributes" "$project/"
cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(dravelin VERSION 1.0.0 LANGUAGES CXX)
include(cmake/Reproducible.cmake)
dravelin_source_date(day "%Y-%m-%d")
dravelin_source_date(rfc rfc2822)
message(STATUS "dates: ${DRAVELIN_SOURCE_DATE_EPOCH} ${day} ${rfc}")
CMAKE

# configure SOURCE_FOLDER [ENV...]: configures in a fresh build folder and
# prints the date line, or cmake's output when it fails.
configure() {
  local folder=$1 output status=0
  shift
  rm -rf "$scratch/build"
  output=$(env -u SOURCE_DATE_EPOCH "$@" cmake -S "$folder" -B "$scratch/build" -G Ninja 2>&1) || status=$?
  if ((status)); then
    echo "failed: $output"
  else
    sed -n 's/^-- dates: //p' <<<"$output"
    grep -q 'The build is not reproducible' <<<"$output" && echo "warned"
  fi
  return 0
}

# A plain folder, no git: the clock, and a warning. The same inside some
# other repository, whose commits are not of these sources.
git -C "$scratch" init --quiet
GIT_COMMITTER_DATE="@1300000000 +0000" git -C "$scratch" -c user.name=t -c user.email=t@example.org \
  commit --quiet --allow-empty -m other
before=$(date +%s)
result=$(configure "$project")
after=$(date +%s)
read -r epoch _ <<<"$result"
[[ $epoch =~ ^[0-9]+$ ]] && ((before <= epoch && epoch <= after)) ||
  fail "without git or SOURCE_DATE_EPOCH the date is not the clock's: $result"
[[ $result == *warned ]] || fail "without a date of the sources there is no warning: $result"
rm -rf "$scratch/.git"

# A git repository whose last commit is dated 1200000000.
git -C "$project" init --quiet
git -C "$project" add -A
env GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.org GIT_COMMITTER_NAME=t \
  GIT_COMMITTER_EMAIL=t@example.org GIT_AUTHOR_DATE="@1100000000 +0000" \
  GIT_COMMITTER_DATE="@1200000000 +0000" git -C "$project" commit --quiet -m sources
commit_dates="1200000000 2008-01-10 Thu, 10 Jan 2008 21:20:00 +0000"

# Its tarball, as tools/release makes it, unpacked.
mkdir "$scratch/unpacked"
git -C "$project" archive --format=tar --prefix=dravelin-1.0.0/ HEAD | tar -x -C "$scratch/unpacked"
tarball=$scratch/unpacked/dravelin-1.0.0
expect_text "the tarball's date file" 1200000000 "$(grep -v '^#' "$tarball/packaging/source-date-epoch")"

# Triples: the sources, SOURCE_DATE_EPOCH (- for unset), what is taken.
cases=(
  "$project" - "$commit_dates"
  "$project" "" "$commit_dates"
  "$tarball" - "$commit_dates"
  "$project" 951782400 "951782400 2000-02-29 Tue, 29 Feb 2000 00:00:00 +0000"
  "$tarball" 0 "0 1970-01-01 Thu, 01 Jan 1970 00:00:00 +0000"
  "$project" 1797261660 "1797261660 2026-12-14 Mon, 14 Dec 2026 15:21:00 +0000"
)
for ((i = 0; i < ${#cases[@]}; i += 3)); do
  folder=${cases[i]} given=${cases[i + 1]} expected=${cases[i + 2]}
  environment=(TZ=LINT-14 LC_ALL=C)
  [[ $given == - ]] || environment+=(SOURCE_DATE_EPOCH="$given")
  expect_text "dates of ${folder#"$scratch"/} with SOURCE_DATE_EPOCH=$given" "$expected" \
    "$(configure "$folder" "${environment[@]}")"
done

# Not a number: the configure run stops and says why.
result=$(configure "$project" SOURCE_DATE_EPOCH=yesterday)
[[ $result == failed:*'SOURCE_DATE_EPOCH is "yesterday", not a number of seconds since 1970'* ]] ||
  fail "SOURCE_DATE_EPOCH=yesterday is not refused: $result"

finish
