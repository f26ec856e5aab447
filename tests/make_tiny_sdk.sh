#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes a tiny stand-in SDK in the folder $1 for the checks of the whole tool:
# an sdk-chroot that runs its arguments with the SDK's own programs first on
# PATH, an sb2-config that lists a few targets, and an rpmsign-external that
# marks a package as signed.
set -euo pipefail
sdk="$1"
mkdir -p "$sdk/bin"

cat > "$sdk/sdk-chroot" <<'SCRIPT'
#!/bin/sh
# Prints a line of its own before running the program, as a real chroot may.
echo "tiny sdk"
PATH="$(dirname "$0")/bin:$PATH" exec "$@"
SCRIPT

cat > "$sdk/bin/sb2-config" <<'SCRIPT'
#!/bin/sh
[ "$1" = "-l" ] || { echo "sb2-config: unknown option $1" >&2; exit 2; }
printf '%s\n' Demo-5.0.0.60-base-armv7hl Demo-4.0.2.303-base-aarch64 \
  Demo-5.1.3.85-base-aarch64 Demo-5.1.3.85-base-aarch64.default Demo-5.1.3.85-base-x86_64
SCRIPT

cat > "$sdk/bin/rpmsign-external" <<'SCRIPT'
#!/bin/sh
# delete PACKAGE | sign --key=KEY --cert=CERT PACKAGE
case "$1" in
  delete)
    [ -f "$2" ] || { echo "no package $2" >&2; exit 1; }
    sed -i '/^signed with /d' "$2" ;;
  sign)
    key="${2#--key=}" cert="${3#--cert=}"
    [ -f "$key" ] && [ -f "$cert" ] && [ -f "$4" ] || { echo "missing file" >&2; exit 1; }
    echo "signed with $key and $cert" >> "$4" ;;
  *) echo "rpmsign-external: unknown command $1" >&2; exit 2 ;;
esac
SCRIPT

chmod +x "$sdk/sdk-chroot" "$sdk/bin/sb2-config" "$sdk/bin/rpmsign-external"
