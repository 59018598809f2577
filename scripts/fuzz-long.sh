#!/usr/bin/env bash
# Runs every fuzz target for longer than CI does. Usage: scripts/fuzz-long.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
secs=${1:-600}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"$(nproc)"
for f in "$build"/fuzz/*; do
  [ -x "$f" ] && [ -f "$f" ] || continue
  name=$(basename "$f")
  mkdir -p "$build/fuzz/corpus_$name"
  echo "== $name ($secs s)"
  "$f" -max_total_time="$secs" -rss_limit_mb=4096 "$build/fuzz/corpus_$name"
done
