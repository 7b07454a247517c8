#!/usr/bin/env bash
# The linker launcher of the macOS build check (see check.cmake). There are no
# Apple frameworks or libraries here to link against, so each program is left
# as a stand-in that does nothing.
set -euo pipefail
output=""
previous=""
for arg in "$@"; do
    [ "$previous" = "-o" ] && output=$arg
    previous=$arg
done
printf '#!/bin/sh\nexit 0\n' >"$output"
chmod +x "$output"
