#!/usr/bin/env bash
# Stands in for Apple's codesign in the macOS build check: writes its
# arguments, one a line, beside the file it was asked to sign.
set -euo pipefail
printf '%s\n' "$@" >"${@: -1}.codesign"
