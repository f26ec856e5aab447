#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The zsh completion, installed in the site-functions folder and found through
# fpath by compinit. zsh completes only inside its line editor, so the test
# runs an interactive zsh on a pseudo-terminal (zsh's own zpty module), types
# each line and a Tab, and collects every match the completion adds; then it
# types lines as a user does and checks the line that the Tabs leave, and
# runs one of them.

source "$(dirname "$0")/common.sh"

need zsh zsh
zsh -fc 'zmodload zsh/zpty' || {
  echo "FAIL: zsh has no zpty module" >&2
  exit 1
}

prefix=$(install_build /usr/local)
dravelin=$prefix/bin/dravelin
functions=$prefix/share/zsh/site-functions
[[ -f $functions/_dravelin ]] || fail "no _dravelin in $functions"

files=$scratch/files
mkdir -p "$files/sdk" "$files/empty"
touch "$files/hello.rpm" "$files/key.pem" "$files/cert.pem"

# Set-up of the interactive zsh: completion from the installed folder (its
# index kept in the scratch folder, so that only the first shell builds it), a
# compadd that also prints each match it adds, marked so that it can be told
# apart from what the line editor draws, and a mark at the end of the
# completion.
cat >"$scratch/setup.zsh" <<'EOF'
PROMPT='' RPROMPT=''
fpath=($DRAVELIN_FPATH $fpath)
autoload -Uz compinit && compinit -u -d $COMPDUMP
zstyle ':completion:*' insert-tab false
completion-done() { print -r -- '<done/>' }
comppostfuncs=(completion-done)
compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then
    builtin compadd "$@"
    return
  fi
  local -a matches
  builtin compadd -A matches "$@"
  local match
  for match in $matches; do print -r -- "<match>$match</match>"; done
  builtin compadd "$@"
}
EOF

# Types the line and a Tab into the interactive zsh and prints the matches
# seen until the completion ends. Nothing more is typed before that: zsh cuts
# a completion short when more input is waiting.
cat >"$scratch/complete.zsh" <<'EOF'
zmodload zsh/zpty
zpty shell zsh -f -i
zpty -w shell "source ${(q)SETUP}; print READY''MARK"
local line
while zpty -r shell line; do [[ $line == *READYMARK* ]] && break; done
zpty -w -n shell "$1"$'\t'
while zpty -r shell line; do
  while [[ $line == *'<match>'*'</match>'* ]]; do
    line=${line#*<match>}
    print -r -- ${line%%</match>*}
    line=${line#*</match>}
  done
  [[ $line == *'<done/>'* ]] && break
done
zpty -d shell
EOF

complete_line() {
  (cd "$files" && env -i PATH="$prefix/bin:$PATH" HOME="$scratch/home" TERM=dumb \
    DRAVELIN_FPATH="$functions" SETUP="$scratch/setup.zsh" COMPDUMP="$scratch/zcompdump" \
    timeout 20 zsh -f "$scratch/complete.zsh" "$1" | LC_ALL=C sort -u)
}

read_usage

# Each row: the line before the cursor, then the completions it must offer.
cases=(
  "dravelin "                                   "$commands"
  "dravelin s"                                  "sign"
  "dravelin -"                                  "$global"
  "dravelin -h "                                "$commands"
  "dravelin psdk-targets --"                    "$(long "$targets")"
  "dravelin sign --"                            "$(long "$sign")"
  "dravelin sign -"                             "$sign"
  "dravelin -h psdk-targets --j"                "--json"
  "dravelin psdk-targets --target-platform "    "arm arm64 x64"
  "dravelin psdk-targets --target-platform arm" "arm arm64"
  "dravelin psdk-targets --target-platform="    "arm arm64 x64"
  "dravelin psdk-targets --json --no-"          "--no-help"
  "dravelin psdk-targets --psdkPath "           "empty sdk"
  "dravelin sign --psdkPath e"                  "empty"
  "dravelin sign --rpmPath "                    "cert.pem empty hello.rpm key.pem sdk"
  "dravelin sign --keyPath=k"                   "key.pem"
  "dravelin sign --psdkPath=e"                  "empty"
  "dravelin psdk-targets --keyPath="            ""
  "dravelin sign --psdkPath sdk --"             "--certPath --help --keyPath --no-help --rpmPath"
  "dravelin nosuch "                            ""
  "dravelin psdk-targets -- --"                 ""
)

check_completions

# The line that Tabs leave, as a user sees it. An option's value is the next
# word, where the shell expands a "~": the line runs against the SDK in
# $HOME/x.
make_sdk "$scratch/home/x" >/dev/null
shell_setup='PROMPT="" RPROMPT=""
fpath=($DRAVELIN_FPATH $fpath)
autoload -Uz compinit && compinit -u -d $COMPDUMP
print-line() { print -r -- "<line>$BUFFER</line>" }
zle -N print-line && bindkey "^X^P" print-line
print READY""MARK'
completed() {
  (cd "$files" && type_line "$1" "${2:-}" -- env -i PATH="$prefix/bin:$PATH" HOME="$scratch/home" \
    TERM=dumb DRAVELIN_FPATH="$functions" COMPDUMP="$scratch/zcompdump" zsh -f -i)
}
check_typed_lines

check_tilde env -i PATH="$prefix/bin:$PATH" HOME="$scratch/home" zsh -f -c

finish
