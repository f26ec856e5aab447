# SPDX-License-Identifier: Apache-2.0
# bash completion for dravelin                             -*- shell-script -*-
#
# Installed as bash-completion's completions/dravelin, which loads it the
# first time dravelin is completed.

_dravelin()
{
    local cur prev words cword split
    _init_completion -s || return

    local -A command_options=(
        [psdk-targets]='-h --help --no-help --psdkPath --target-platform --json --no-json'
        [sign]='-h --help --no-help --certPath --keyPath --psdkPath --rpmPath'
    )
    local value_options=' --certPath --keyPath --psdkPath --rpmPath --target-platform '

    # Walk the words before the cursor as the tool reads them: the first word
    # that is not an option is the command; after it, an option that takes a
    # value takes the next word whatever it looks like; "--" ends the options.
    local i word command='' value_of=''
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ $value_of ]]; then
            value_of=''
        elif [[ $word == -- ]]; then
            return
        elif [[ ! $command ]]; then
            case $word in
                -*) ;;
                psdk-targets | sign) command=$word ;;
                *) return ;;
            esac
        elif [[ $word != *=* && $value_options == *" $word "* ]]; then
            value_of=$word
        fi
    done

    # The word being completed is an option's value, after a space or an "=".
    if [[ $split == true && $command && $value_options == *" $prev "* ]]; then
        value_of=$prev
    elif [[ $split == true ]]; then
        return
    fi
    case $value_of in
        --psdkPath)
            _filedir -d
            return
            ;;
        --certPath | --keyPath | --rpmPath)
            _filedir
            return
            ;;
        --target-platform)
            COMPREPLY=($(compgen -W 'arm arm64 x64' -- "$cur"))
            return
            ;;
    esac

    if [[ ! $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '-h --help' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'psdk-targets sign' -- "$cur"))
        fi
        return
    fi
    # The commands take no other words, so an empty word gets the options too.
    COMPREPLY=($(compgen -W "${command_options[$command]}" -- "$cur"))
} &&
    complete -F _dravelin dravelin

# ex: filetype=sh
