#!/bin/sh
# The search scan beside find on a 200,000-entry tree, then the scan's
# system calls counted per entry.
#   bench/search_scan.sh BUILD_DIR
set -eu
build=${1:?usage: search_scan.sh BUILD_DIR}
bench="$build/bench/search_bench"
dir=$(mktemp -d /tmp/fenn-search-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT

"$bench" "$dir"

if command -v strace >/dev/null 2>&1; then
    "$bench" --scan-only "$dir" >/dev/null  # warm
    entries=$(find "$dir/folder" -mindepth 1 | wc -l)
    strace -f -c -o "$dir/calls" "$bench" --scan-only "$dir"
    echo "system calls of one scan ($entries entries below the folder, find counts hidden names and links):"
    awk -v n="$entries" '$1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ { printf "  %-14s %8d  %.3f per entry\n", $NF, $4, $4 / n }' "$dir/calls" |
        sort -k2 -n -r | head -12
    rm -f "$dir/calls"
else
    echo "strace not found: system calls not counted"
fi
