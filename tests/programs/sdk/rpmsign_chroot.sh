#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# An entry program that answers the tool's two calls as the SDK's signer
# does, through Debian's rpmsign and gpg. "rpmsign-external delete P" runs
# `rpmsign --delsign P`; "rpmsign-external sign --key=K --cert=C P" imports
# K into a gpg home of its own and runs `rpmsign --addsign P` with that key,
# keeps what it wrote as signed-by-rpmsign.rpm, then runs the shell code in
# FAKE_AFTER_SIGN. What rpmsign and gpg print goes to the file
# FAKE_SIGNER_LOG, so that a failure shows only the text the test gave it.
set -u
log=$FAKE_SIGNER_LOG
if [[ ${1-} != rpmsign-external ]] || (($# < 3)); then
  echo "sdk-chroot: unexpected call: $*" >&2
  exit 2
fi
# shellcheck disable=SC2124 # the last argument alone
package=${@: -1}
case $2 in
  delete)
    rpmsign --delsign "$package" >>"$log" 2>&1 || { echo "rpmsign --delsign failed" >&2; exit 1; }
    ;;
  sign)
    key=${3#--key=}
    home=$(mktemp -d) || exit 1
    gpg --homedir "$home" --batch --quiet --import "$key" >>"$log" 2>&1 &&
      name=$(gpg --homedir "$home" --batch --with-colons --list-secret-keys |
             awk -F: '$1 == "fpr" { print $10; exit }') &&
      rpmsign --define "__gpg $(command -v gpg)" --define "_gpg_name $name" \
        --define "_gpg_path $home" --addsign "$package" </dev/null >>"$log" 2>&1
    status=$?
    gpgconf --homedir "$home" --kill gpg-agent >>"$log" 2>&1
    rm -rf -- "$home"
    ((status == 0)) || { echo "rpmsign --addsign failed" >&2; exit 1; }
    cp -- "$package" signed-by-rpmsign.rpm || exit 1
    eval "${FAKE_AFTER_SIGN-}"
    ;;
  *)
    echo "sdk-chroot: unexpected call: $*" >&2
    exit 2
    ;;
esac
