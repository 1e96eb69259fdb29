#!/usr/bin/env bash
# Makes the two demo jobs once: demo/base.zorud and demo/top.zorud, with
# "korvath demo" of the build given (default build/release). The top's first
# layer is the base's shown layer moved so that it fits the base when laid
# 40 pixels right and 25 up of it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [[ -f demo/base.zorud && -f demo/top.zorud ]]; then
    exit 0
fi
rm -f demo/base.zorud demo/top.zorud
"$build/korvath" demo demo
