# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154 # standin and folder: cancel_chroot.sh
# One helper in all, in the listing's run or the sign's second run, that
# holds the run's standard output and error open: a sleeper that tells its
# own pid in "helper.pid", whoever forked it (setsid forks when it leads its
# group), so that the test ends the very process. With HELPER_SESSION set,
# it leads a session of its own, as a daemon does.
launcher=()
[[ -n ${HELPER_SESSION-} ]] && launcher=(setsid)
# shellcheck disable=SC2016 # the inner shell expands its own words
[[ $2 == delete ]] ||
  "${launcher[@]}" sh -c 'echo $$ >"$0.new" && mv "$0.new" "$0" && exec sleep 120' \
    "$folder/helper.pid" &
exec "$standin" "$@"
