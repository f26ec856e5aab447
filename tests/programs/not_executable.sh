#!/bin/sh
# Lacks the exec bit on purpose: starting it must fail.
exit 0
