#!/usr/bin/env bash
# Sets up what is missing, builds a release build and starts Korvath.
# The first run also makes two demo jobs in demo/ (see README.md).
# KORVATH_RUN_BUILD: the build folder (default build/release).
set -euo pipefail
cd "$(dirname "$0")"
build=${KORVATH_RUN_BUILD:-build/release}
if ! scripts/deps.sh check run; then
    echo "run.sh: installing build dependencies (first run only) ..."
    scripts/deps.sh run
fi
if [[ ! -f $build/CMakeCache.txt ]]; then
    echo "run.sh: configuring the build ..."
    cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DKORVATH_BUILD_TESTS=OFF -DKORVATH_BUILD_BENCH=OFF >/dev/null
    echo "run.sh: building (about a minute the first time) ..."
else
    echo "run.sh: building (quick when nothing changed) ..."
fi
cmake --build $build -j"$(nproc)" -- --no-print-directory >/dev/null
scripts/demo.sh $build
echo "run.sh: starting $build/korvath"
exec $build/korvath "$@"
