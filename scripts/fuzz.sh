#!/usr/bin/env bash
# Fuzzes the relay's input for SECONDS (default 60) with libFuzzer, on a clang
# build with AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/.
# Further arguments go to libFuzzer, for example -jobs=2 -workers=2 to use two
# cores (each job then logs to build-fuzz/fuzz-N.log). The corpus grows in
# build-fuzz/corpus; a finding is saved in build-fuzz/findings/ and fails the
# run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
bash scripts/install-deps.sh $(cat scripts/packages.txt)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DINPUTRELAY_SANITIZE=address,undefined -DINPUTRELAY_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target relay_fuzz
cd build-fuzz
mkdir -p corpus findings
test/fuzz/relay_fuzz -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=findings/ \
    "$@" corpus ../test/fuzz/corpus
