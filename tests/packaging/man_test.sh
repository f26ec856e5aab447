#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The manual page passes mandoc's lint without a single message, and covers
# every command and option that the tool's usage texts list.

source "$(dirname "$0")/common.sh"

need mandoc mandoc

dravelin=$build/dravelin
built_page=$build/docs/dravelin.1

# The source and the page the build makes from it (version filled in).
for page in "$source_dir/docs/dravelin.1" "$built_page"; do
  status=0
  messages=$(mandoc -T lint "$page" 2>&1) || status=$?
  expect_text "mandoc -T lint $page" "" "$messages"
  expect_text "status of mandoc -T lint $page" 0 "$status"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
# The page as plain text, without the backspaces that make bold and underline.
text=$(mandoc -T ascii "$built_page" | sed 's/.\x08//g')

grep -q "dravelin $version" <<<"$text" || fail "the page does not name version $version"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS "JSON OUTPUT" "EXIT STATUS" \
  FILES DIAGNOSTICS EXAMPLES AUTHORS COPYRIGHT; do
  grep -qx "$section" <<<"$text" || fail "the page has no section $section"
done
licence=$(sed -n '/^COPYRIGHT$/,/^[A-Z]/p' <<<"$text" | tr -s ' \n' '  ')
[[ $licence == *"Apache License, Version 2.0 (Apache-2.0)"* ]] ||
  fail "the page's COPYRIGHT section does not name the Apache License 2.0: $licence"

# Every command, and every option word of every usage text. A negatable flag
# is written --[no-]name, as the usage texts write it.
words=$(usage_commands "$dravelin")
for command in "" $(usage_commands "$dravelin"); do
  words+=$'\n'$(usage_options "$dravelin" $command | sed -E 's/^--no-(.*)/--[no-]\1/')
done
((${#words} > 100)) || fail "the tool's usage texts list almost nothing: $words"
for word in $(sort -u <<<"$words"); do
  grep -qF -- "$word" <<<"$text" || fail "the page does not mention $word"
done

# The entry program, the JSON document and the three exit statuses.
grep -qF 'sdk/sdk-chroot' <<<"$text" || fail "the page does not tell where the entry program is"
grep -qF '{"result":[' <<<"$text" || fail "the page shows no JSON document"
for status in 0 1 2; do
  sed -n '/^EXIT STATUS$/,/^[A-Z]/p' <<<"$text" | grep -qE "^ +$status +[A-Z]" ||
    fail "the page does not explain exit status $status"
done

finish
