#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# A listing program in the place of the stand-in's sb2-config, in the SDK's
# bin folder: it tells its pid in "lister.pid" of the test's folder, the one
# that holds the SDK, and sleeps; a SIGTERM that it hears adds "sb2-config"
# to "counts" and ends it.
folder=$(cd "$(dirname "$0")/../.." && pwd)
trap 'echo sb2-config >>"$folder/counts"; exit 143' TERM
sleep 60 &
echo $$ >"$folder/lister.pid"
wait
