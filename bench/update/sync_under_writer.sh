#!/usr/bin/env bash
# Time spent in sync calls by staged skill publication while an unrelated
# writer dirties about 200 MB/s on the same file system, for a few package
# counts: one barrier per publication should cost the same whatever the
# number of packages.
#
# Run: bash bench/update/sync_under_writer.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
BUILD_DIR="${1:-build}"
ROUNDS="${2:-3}"
BENCH="$BUILD_DIR/bench/update/bench_skill_store"
DATA="${QOR_SKILL_BENCH_DIR:-/tmp/qor-skill-store-bench}"
mkdir -p "$DATA"
WRITER_FILE="$DATA/unrelated-writer.bin"

# 20 MB every 0.1 s, over a 2 GB file written round and round.
writer() {
  local i=0
  while :; do
    dd if=/dev/zero of="$WRITER_FILE" bs=1M count=20 seek=$(((i % 100) * 20)) conv=notrunc \
      status=none
    i=$((i + 1))
    sleep 0.1
  done
}

# Generates the data first, outside the measurement.
"$BENCH" --rounds=1 --benchmark_filter='publish_staged' > /dev/null

writer &
writer_pid=$!
trap 'kill $writer_pid 2>/dev/null || true; wait $writer_pid 2>/dev/null || true; rm -f "$WRITER_FILE"' EXIT
sleep 2

for skills in 1 8 64; do
  out="$(strace -f -w -c -e trace=syncfs,fsync,fdatasync \
    "$BENCH" --skills="$skills" --rounds="$ROUNDS" --benchmark_filter='publish_staged' 2>&1)"
  total="$(awk '$NF == "total" {print $2}' <<< "$out")"
  calls="$(awk '$NF == "total" {print $4}' <<< "$out")"
  per_round="$(awk -v t="$total" -v r="$ROUNDS" 'BEGIN {printf "%.1f", t * 1000 / r}')"
  echo "packages $skills: $per_round ms in sync calls per publication ($calls calls in $ROUNDS rounds)"
done
