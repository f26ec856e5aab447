#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Makes in the folder $1 what the real signer's tests sign with: a gpg key
# without passphrase (key.asc, the key file the tool is given), as the SDK's
# signer takes the key file alone, and its public half (cert.asc, the
# certificate); an unsigned RPM package built with rpmbuild (package.rpm);
# and an rpm database that trusts the key (database). An ed25519 key is
# made at once; rpm checks its signatures like RSA's.
set -eu
cd "$1"
export GNUPGHOME=$PWD/gnupg
mkdir -m 700 gnupg
gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
  --quick-gen-key 'dravelin test signer <signer@test.invalid>' ed25519 sign never
gpg --batch --quiet --pinentry-mode loopback --passphrase '' --armor --export-secret-keys >key.asc
gpg --batch --quiet --armor --export >cert.asc
gpgconf --kill gpg-agent
rm -rf gnupg
cat >package.spec <<'END'
Name: dravelin-signing-test
Version: 1.0
Release: 1
Summary: A package that the sign tests sign
License: Apache-2.0
BuildArch: noarch
%description
Signed by the sign tests.
%files
END
rpmbuild --quiet --define "_topdir $PWD/build" -bb package.spec
mv build/RPMS/noarch/dravelin-signing-test-1.0-1.noarch.rpm package.rpm
rm -rf build package.spec
mkdir database
rpmkeys --dbpath "$PWD/database" --import cert.asc
