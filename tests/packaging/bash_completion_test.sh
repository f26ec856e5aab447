#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The bash completion, installed where bash-completion looks for it and
# loaded by bash-completion's own loader, run through its completion
# function as bash runs it on a Tab; then an interactive bash on a
# pseudo-terminal, driven through zsh's zpty module, gets lines typed as a
# user types them, and the test checks the line that the Tabs leave and runs
# one.

source "$(dirname "$0")/common.sh"

need zsh zsh
bash_completion=/usr/share/bash-completion/bash_completion
[[ -f $bash_completion ]] || {
  echo "FAIL: $bash_completion is missing; install the Debian package bash-completion" >&2
  exit 1
}

prefix=$(install_build /usr/local)
dravelin=$prefix/bin/dravelin

# Files for the path options; "--odd" is a folder whose name looks like an option.
files=$scratch/files
mkdir -p "$files/sdk" "$files/--odd" "$files/empty"
touch "$files/hello.rpm" "$files/key.pem" "$files/cert.pem"

# Prints the completions of LINE (the cursor at its end), sorted, one per line.
complete_line() {
  (cd "$files" && env -i PATH="$PATH" HOME="$scratch/home" XDG_DATA_DIRS="$prefix/share" \
    BASH_COMPLETION_USER_DIR="$scratch/none" \
    bash --norc --noprofile -c '
      source "$1"
      line=$2
      # Split the line as readline does for dravelin: at blanks, with "="
      # a word of its own.
      words=()
      read -ra parts <<<"$line"
      [[ $line == *" " ]] && parts+=("")
      for part in "${parts[@]}"; do
        if [[ $part == *=* ]]; then
          words+=("${part%%=*}" "=")
          [[ ${part#*=} ]] && words+=("${part#*=}")
        else
          words+=("$part")
        fi
      done
      if declare -F _comp_load >/dev/null; then _comp_load dravelin; else __load_completion dravelin; fi ||
        { echo "no completion for dravelin" >&2; exit 1; }
      registered=$(complete -p dravelin)
      [[ $registered =~ -F\ ([^ ]+) ]] || { echo "unexpected: $registered" >&2; exit 1; }
      COMP_WORDS=("${words[@]}")
      COMP_CWORD=$((${#words[@]} - 1))
      COMP_LINE=$line
      COMP_POINT=${#line}
      COMPREPLY=()
      "${BASH_REMATCH[1]}" dravelin "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"
      ((${#COMPREPLY[@]})) && printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort
      true
    ' _ "$bash_completion" "$1")
}

read_usage

# Each row: the line before the cursor, then the completions it must offer.
cases=(
  "dravelin "                                         "$commands"
  "dravelin s"                                        "sign"
  "dravelin -"                                        "$global"
  "dravelin -h "                                      "$commands"
  "dravelin psdk-targets --"                          "$(long "$targets")"
  "dravelin sign --"                                  "$(long "$sign")"
  "dravelin sign "                                    "$sign"
  "dravelin -h psdk-targets --j"                      "--json"
  "dravelin psdk-targets --target-platform "          "arm arm64 x64"
  "dravelin psdk-targets --target-platform arm"       "arm arm64"
  "dravelin psdk-targets --target-platform="          "arm arm64 x64"
  "dravelin psdk-targets --target-platform=x"         "x64"
  "dravelin psdk-targets --target-platform x64 --no-" "--no-help --no-json"
  "dravelin psdk-targets --json --"                   "$(long "$targets")"
  "dravelin psdk-targets --json="                     ""
  # Path options: folders for the SDK, any file for the others.
  "dravelin psdk-targets --psdkPath "                 "--odd empty sdk"
  "dravelin sign --psdkPath e"                        "empty"
  "dravelin sign --rpmPath "                          "--odd cert.pem empty hello.rpm key.pem sdk"
  "dravelin sign --keyPath k"                         "key.pem"
  "dravelin sign --certPath=c"                        "cert.pem"
  "dravelin sign --rpmPath h --keyPath key.pem --certPath " "--odd cert.pem empty hello.rpm key.pem sdk"
  # An option's value is the next word, even one that looks like an option.
  "dravelin sign --psdkPath --"                       "--odd"
  "dravelin sign --psdkPath --rpmPath --"             "$(long "$sign")"
  # No command, or after "--": nothing to offer.
  "dravelin nosuch "                                  ""
  "dravelin -- "                                      ""
  "dravelin psdk-targets -- --"                       ""
)

check_completions

# The line that Tabs leave in bash's own line editor; the "~" of a value that
# is a word of its own expands, and the line runs against the SDK in $HOME/x.
make_sdk "$scratch/home/x" >/dev/null
cat >"$scratch/setup.bash" <<SETUP
PS1='' PS2=''
source $bash_completion
bind -x '"\C-x\C-p": printf "<line>%s</line>\n" "\$READLINE_LINE"'
echo READY''MARK
SETUP
shell_setup="source $scratch/setup.bash"
completed() {
  (cd "$files" && type_line "$1" "${2:-}" -- env -i PATH="$prefix/bin:$PATH" HOME="$scratch/home" \
    TERM=dumb XDG_DATA_DIRS="$prefix/share" BASH_COMPLETION_USER_DIR="$scratch/none" \
    bash --norc --noprofile -i)
}
check_typed_lines

check_tilde env -i PATH="$prefix/bin:$PATH" HOME="$scratch/home" bash --norc --noprofile -c

finish
