#!/usr/bin/env bash
# Flush-round benchmark: what it costs to make one install round durable on the file system of the
# benchmark folder, with per-file fsync (1, 4, 16 or 64 at once, then the renames and one flush per
# folder; also with every file's writing started first, as the install rounds do) against syncfs
# (once before the renames, once after), for rounds of several sizes and with other unflushed data on
# the same file system (another program's, or downloads still in flight).
#
# Environment:
#   FLUSH_BENCH_DIR     where the files are written (default: a new folder under /var/tmp, removed after)
#   FLUSH_BENCH_ROUNDS  rounds per case (default 15)
#   DL_BENCH_BUILD      build folder of the driver (default: build-bench in the source tree)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${DL_BENCH_BUILD:-$ROOT/build-bench}
ROUNDS=${FLUSH_BENCH_ROUNDS:-15}
WORK=${FLUSH_BENCH_DIR:-}
if [[ -z "$WORK" ]]; then
  WORK=$(mktemp -d /var/tmp/flush-bench.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
fi

echo "== building bench_flush_round in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_BENCH=ON -DLAUNCHER_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target bench_flush_round -j"${DL_BENCH_JOBS:-3}" >/dev/null

echo "file system of $WORK: $(df -T "$WORK" | awk 'NR == 2 {print $2}'), load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# files per round, KiB per file, other unflushed MiB
for c in "1 32 0" "4 32 0" "16 32 0" "64 32 0" "256 16 0" "16 1024 0" "16 32 64" "64 32 256"; do
  read -r files kib other <<<"$c"
  "$BUILD/bench/bench_flush_round" "$WORK/round" "$files" "$kib" "$ROUNDS" "$other"
done
