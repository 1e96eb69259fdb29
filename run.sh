#!/usr/bin/env bash
# Sets up what is missing, builds a release build and starts Korvath.
# The first run also makes two demo jobs in demo/ (see README.md).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh run
build=build/release
if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DKORVATH_BUILD_TESTS=OFF -DKORVATH_BUILD_BENCH=OFF >/dev/null
fi
cmake --build $build -j"$(nproc)" -- --no-print-directory >/dev/null
scripts/demo.sh $build
exec $build/korvath "$@"
