#!/usr/bin/env bash
# Makes the two demo jobs once: demo/base.zorud and demo/top.zorud. The top's
# first layer is the base's shown layer moved so that it fits the base when
# laid at (40, -25) image pixels.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [[ -f demo/base.zorud && -f demo/top.zorud ]]; then
    exit 0
fi
mkdir -p demo
"$build/tools/korvath-jobgen" --pair demo/base.zorud demo/top.zorud --offset 40,-25 \
    --layers 4 --size 1400x1100 --group 7.25 --print 12.5 --thickness 12 --seed 7
echo "Demo jobs: demo/base.zorud and demo/top.zorud"
