#!/usr/bin/env bash
# Sets up what is missing and runs every test: the whole suite in a release
# build, then again in an address and undefined-behaviour sanitizer build.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
jobs=$(nproc)
status=0
for variant in release asan; do
    build=build/test-$variant
    if [[ ! -f $build/CMakeCache.txt ]]; then
        options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
        [[ $variant == asan ]] && options+=(-DKORVATH_SANITIZE=ON -DKORVATH_BUILD_BENCH=OFF)
        cmake -S . -B $build "${options[@]}" >/dev/null
    fi
    echo "== $variant build"
    cmake --build $build -j"$jobs" -- --no-print-directory >/dev/null
    echo "== $variant tests"
    export ASAN_OPTIONS=detect_leaks=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    if ! (cd $build && ctest --output-on-failure -j"$jobs"); then
        status=1
    fi
done
exit $status
