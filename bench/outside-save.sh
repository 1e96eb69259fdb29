#!/bin/bash
# The saves as seen from outside the program: "korvath register" of a pair
# of 200-layer 5674 x 5556 jobs, less the same command with --dry-run (which
# opens, checks and plans alike but writes nothing), against dd with fsync of
# both archives into new files, in turns; deflated and stored entries.
#
#   bench/outside-save.sh [BUILD_DIR]     (default: build)
#
# The jobs are written under the system's temporary folder and removed at
# the end. Each pair takes a minute or two to generate.
set -euo pipefail

build=${1:-build}
korvath=$build/korvath
jobgen=$build/tools/korvath-jobgen
for tool in "$korvath" "$jobgen"; do
    [ -x "$tool" ] || { echo "outside-save.sh: $tool is missing; build first" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/korvath-outside-XXXXXX")
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One turn: fresh copies on disk, then the floor, the dry run and the
# register, each timed in ms.
turn() {
    local base=$1 top=$2
    cp "$base" "$work/b.zorud"
    cp "$top" "$work/t.zorud"
    rm -f "$work/dd1" "$work/dd2"
    sync
    local s e
    s=$(now)
    dd if="$base" of="$work/dd1" bs=4M conv=fsync status=none
    dd if="$top" of="$work/dd2" bs=4M conv=fsync status=none
    e=$(now)
    echo "floor $(((e - s) / 1000))" >>"$work/times"
    rm -f "$work/dd1" "$work/dd2"
    sync
    s=$(now)
    "$korvath" register "$work/b.zorud" "$work/t.zorud" --at 12,-7 --force --quiet --dry-run >/dev/null
    e=$(now)
    echo "dry $(((e - s) / 1000))" >>"$work/times"
    s=$(now)
    "$korvath" register "$work/b.zorud" "$work/t.zorud" --at 12,-7 --force --quiet >/dev/null
    e=$(now)
    echo "register $(((e - s) / 1000))" >>"$work/times"
}

for kind in deflated stored; do
    store=()
    target=1.15
    if [ "$kind" = stored ]; then
        store=(--store)
        target=1.10
    fi
    echo "writing two 200-layer jobs of 5674 x 5556 separations, $kind entries ..."
    "$jobgen" --pair "$work/base.zorud" "$work/top.zorud" --offset 12,-7 --layers 200 \
        --size 5674x5556 "${store[@]}" >/dev/null
    rm -f "$work/times"
    turn "$work/base.zorud" "$work/top.zorud" # not counted: the first touch of everything
    rm -f "$work/times"
    for _ in 1 2 3 4 5 6 7; do
        turn "$work/base.zorud" "$work/top.zorud"
    done
    floor=$(awk '$1 == "floor" { print $2 }' "$work/times" | median)
    dry=$(awk '$1 == "dry" { print $2 }' "$work/times" | median)
    full=$(awk '$1 == "register" { print $2 }' "$work/times" | median)
    awk -v kind="$kind" -v floor="$floor" -v dry="$dry" -v full="$full" -v target="$target" 'BEGIN {
        saves = (full - dry) / 1000; f = floor / 1000; r = saves / f
        printf "%-44s %9.1f ms | floor (dd with fsync of both files) %9.1f ms | ratio %5.2f (target <= %.2f) %s\n",
            "register, its two saves, " kind " entries", saves, f, r, target, r <= target ? "ok" : "MISSED"
        printf "%-44s %9.1f ms (of which the dry run %.1f ms)\n", "  the whole command", full / 1000, dry / 1000
    }'
    rm -f "$work/base.zorud" "$work/top.zorud"
done
