#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fish completion, installed in a vendor_completions.d folder that fish
# finds through XDG_DATA_DIRS, and run by fish's own "complete -C", which
# completes a command line without a terminal.

source "$(dirname "$0")/common.sh"

need fish fish

prefix=$(install_build /usr/local)
dravelin=$prefix/bin/dravelin

files=$scratch/files
mkdir -p "$files/sdk" "$files/empty"
touch "$files/hello.rpm" "$files/key.pem" "$files/cert.pem"

# Prints the completions of LINE (the cursor at its end), sorted, one per
# line, without their descriptions. fish loads a command's completion only
# when the command is on PATH.
complete_line() {
  (cd "$files" && env -i PATH="$prefix/bin:$PATH" HOME="$scratch/home" \
    XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
    XDG_DATA_DIRS="$prefix/share" \
    fish -c 'complete -C $argv[1]' "$1" | cut -f1 | LC_ALL=C sort)
}

read_usage

# Each row: the line before the cursor, then the completions it must offer.
# fish offers options only for a word that starts with "-".
cases=(
  "dravelin "                                          "$commands"
  "dravelin s"                                         "sign"
  "dravelin -"                                         "$global"
  "dravelin -h "                                       "$commands"
  "dravelin psdk-targets --"                           "$(long "$targets")"
  "dravelin sign --"                                   "$(long "$sign")"
  "dravelin sign -"                                    "$sign"
  "dravelin -h psdk-targets --j"                       "--json"
  "dravelin psdk-targets --target-platform "           "arm arm64 x64"
  "dravelin psdk-targets --target-platform arm"        "arm arm64"
  "dravelin psdk-targets --target-platform="           "--target-platform=arm --target-platform=arm64 --target-platform=x64"
  "dravelin psdk-targets --json --"                    "$(long "$targets")"
  "dravelin psdk-targets --psdkPath "                  "empty/ sdk/"
  "dravelin sign --psdkPath e"                         "empty/"
  "dravelin sign --rpmPath "                           "cert.pem empty/ hello.rpm key.pem sdk/"
  "dravelin sign --keyPath=k"                          "--keyPath=key.pem"
  "dravelin sign --psdkPath sdk --"                    "$(long "$sign")"
  "dravelin nosuch "                                   ""
  "dravelin -- "                                       ""
  "dravelin psdk-targets -- --"                        ""
)

check_completions

finish
