# SPDX-License-Identifier: Apache-2.0
# fish completion for dravelin.

# Prints the state of the command line before the cursor: the command word
# once a command is chosen, "none" before that, and "done" when nothing more
# can be completed (after "--", or after a word that names no command).
function __dravelin_state
    set -l command
    for word in (commandline -opc)[2..-1]
        switch $word
            case --
                echo done
                return
            case '-*'
            case '*'
                if not set -q command[1]
                    if not contains -- $word psdk-targets sign
                        echo done
                        return
                    end
                    set command $word
                end
        end
    end
    if set -q command[1]
        echo $command
    else
        echo none
    end
end

function __dravelin_state_is
    contains -- (__dravelin_state) $argv
end

complete -c dravelin -f

complete -c dravelin -n '__dravelin_state_is none' -s h -l help -d 'Print this usage information'
complete -c dravelin -n '__dravelin_state_is none' -a psdk-targets -d 'Output available targets'
complete -c dravelin -n '__dravelin_state_is none' -a sign -d 'Command for signing rpm package'

set -l commands 'psdk-targets sign'
complete -c dravelin -n "__dravelin_state_is $commands" -s h -l help -d 'Print this usage information'
complete -c dravelin -n "__dravelin_state_is $commands" -l no-help -d 'Do not print the usage information'
complete -c dravelin -n "__dravelin_state_is $commands" -l psdkPath -x -a '(__fish_complete_directories)' \
    -d 'Path to the tavrin psdk directory'

complete -c dravelin -n '__dravelin_state_is psdk-targets' -l target-platform -x -a 'arm arm64 x64' \
    -d 'Print only the newest target of a platform'
complete -c dravelin -n '__dravelin_state_is psdk-targets' -l json -d 'Output targets in JSON format'
complete -c dravelin -n '__dravelin_state_is psdk-targets' -l no-json -d 'Output targets one per line'

complete -c dravelin -n '__dravelin_state_is sign' -l certPath -r -F -d 'Path to the sign cert file'
complete -c dravelin -n '__dravelin_state_is sign' -l keyPath -r -F -d 'Path to the sign key file'
complete -c dravelin -n '__dravelin_state_is sign' -l rpmPath -r -F -d 'Path to the rpm package file to be signed'
