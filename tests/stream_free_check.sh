#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The tool's binary must not take in the stream and locale machinery of
# the C++ library: linked in, its facets, their virtual tables and static
# constructors tripled the binary's size, quadrupled its relative
# relocations and cost a tenth of its start-up, all for one function the
# tool never called. It comes in through any use of std::ostream or
# std::istream (an out-of-line operator<<, <iostream>, <sstream>).
# Usage: stream_free_check.sh NM BINARY...
set -euo pipefail
nm=$1
shift
status=0
for binary in "$@"; do
  # Defined or wanted from a shared library alike; nm's output is read
  # whole before grep judges it, so a failing nm is not taken for a pass.
  symbols=$("$nm" -C "$binary")
  found=$(grep -E ' std::(ios_base|basic_ios|basic_[io]stream|locale)\b' <<<"$symbols" | head -5 || true)
  if [[ -n $found ]]; then
    echo "$binary links the C++ stream machinery, for instance:" >&2
    echo "$found" >&2
    status=1
  fi
done
exit "$status"
