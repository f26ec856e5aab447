#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fish completion, installed in a vendor_completions.d folder that fish
# finds through XDG_DATA_DIRS, and run by fish's own "complete -C", which
# completes a command line without a terminal; then an interactive fish on
# a pseudo-terminal, driven through zsh's zpty module, gets lines typed as a
# user types them, and the test checks the line that the Tabs leave and runs
# one. Last, the README's step for an install under /usr/local, where fish
# does not look when XDG_DATA_DIRS is unset, is taken as written.

source "$(dirname "$0")/common.sh"

need fish fish
need zsh zsh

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

# The line that Tabs leave in fish's own line editor; the "~" of a value that
# is a word of its own expands, and the line runs against the SDK in $HOME/x.
make_sdk "$scratch/home/x" >/dev/null
cat >"$scratch/setup.fish" <<'SETUP'
function fish_prompt; end
function fish_right_prompt; end
set -g fish_greeting
bind \cx\cp 'echo "<line>"(commandline)"</line>"'
echo READY''MARK
SETUP
shell_setup="source $scratch/setup.fish"
# The environment of an interactive fish: the folders of its own files in
# the scratch folder, and XDG_DATA_DIRS unset. With a folder for completions
# made from manual pages there, it makes none in the background.
mkdir -p "$scratch/data/fish/generated_completions"
fish_environment=(env -i PATH="$prefix/bin:$PATH" HOME="$scratch/home" TERM=dumb
  XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data")
completed() {
  (cd "$files" && type_line "$1" "${2:-}" -- "${fish_environment[@]}" XDG_DATA_DIRS="$prefix/share" fish -i)
}
check_typed_lines

# The README's step after an install under /usr/local, as written but for
# its sudo, in a mount namespace of its own whose /usr/local/share is the
# installation's and whose /etc/fish/completions is an empty folder. fish,
# with XDG_DATA_DIRS unset, completes no command word before it and does
# after it.
step=$(sed -n 's|^    sudo \(ln -s /usr/local/share/fish/[^ ]* /etc/fish/completions/\)$|\1|p' \
  "$source_dir/README.md")
[[ $step ]] || fail "the README gives no step that links the fish completion into /etc/fish/completions"
namespace=(unshare --mount)
((EUID == 0)) || namespace=(unshare --map-root-user --mount)
in_namespace='mount --bind "$1" /usr/local/share && mount -t tmpfs none /etc/fish/completions &&
  eval "$2" && shift 2 && exec "$@"'
[[ -d /etc/fish/completions ]] || fail "fish has no /etc/fish/completions, where the README's step links"
if ! "${namespace[@]}" sh -c 'mount -t tmpfs none /etc/fish/completions' 2>/dev/null; then
  echo "SKIPPED: no mount namespace can be had here, so the README's fish step is not taken" >&2
  skipped=$((skipped + 1))
elif [[ $step ]]; then
  for taken in : "$step"; do
    expected="dravelin ps"
    [[ $taken == : ]] || expected="dravelin psdk-targets "
    expect_text "the line after typing \"dravelin ps<Tab>\" after \"$taken\", XDG_DATA_DIRS unset" \
      "$expected" "$(cd "$files" && type_line $'dravelin ps\t' "" -- "${namespace[@]}" \
        sh -c "$in_namespace" sh "$prefix/share" "$taken" "${fish_environment[@]}" fish -i)"
  done
fi

check_tilde env -i PATH="$prefix/bin:$PATH" HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" fish -c

finish
