#!/usr/bin/env bash
# Cancel benchmark: a first install of a release of small files (1 to 64 KiB, zstd; the download
# benchmark's small-files release, about 1,000 files by default) served by nginx on 127.0.0.1,
# through the headless driver (the launcher without its window), cancelled once the first files are
# in. Measures the time from the cancel command to the Cancelled event, then lets a second run
# finish the install and checks the game folder against the manifest. Each run is made
#   - on a slow disk: under `strace -f -e inject=...:delay_exit=50000`, every fsync, fdatasync and
#     syncfs of the driver 50 ms slower (what a player with a hard disk or a USB stick gets);
#   - under the same strace without the delay (the same tracing cost: the comparison);
#   - without strace.
# The reference is the bound the program promises: a cancel is noticed within 200 ms and the
# transfers and install rounds still running are drained in waits of at most 200 ms each, so the
# run ends within 500 ms of the cancel, on a slow disk too.
#
# Environment:
#   CANCEL_BENCH_SCALE        size of the release as a fraction of the download benchmark's 20,000
#                             small files (default 0.05)
#   CANCEL_BENCH_RUNS         measured runs per case (default 3)
#   CANCEL_BENCH_AFTER_FILES  files in before the cancel (default 10)
#   CANCEL_BENCH_DELAY_US     the slow disk's extra time per flush in microseconds (default 50000)
#   CANCEL_BENCH_DIR          work folder (default: a new folder under /var/tmp, removed after)
#   CANCEL_BENCH_BUILD        build folder (default: build-cancel-bench in the source tree)
#   CANCEL_BENCH_JOBS         build jobs (default 3)
#   CANCEL_BENCH_KEEP         1 keeps the work folder
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/static_nginx.sh
source "$ROOT/bench/static_nginx.sh"
SCALE=${CANCEL_BENCH_SCALE:-0.05}
RUNS=${CANCEL_BENCH_RUNS:-3}
AFTER=${CANCEL_BENCH_AFTER_FILES:-10}
DELAY_US=${CANCEL_BENCH_DELAY_US:-50000}
BUILD=${CANCEL_BENCH_BUILD:-$ROOT/build-cancel-bench}
bench_work_folder cancel-bench "${CANCEL_BENCH_DIR:-}" "${CANCEL_BENCH_KEEP:-0}"

for tool in curl python3 strace; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
[[ -x /usr/sbin/nginx ]] || { echo "missing /usr/sbin/nginx (apt-get install nginx-light)" >&2; exit 1; }
STRACE=$(command -v strace)

echo "== building bench_cancel, bench_download and headless_driver in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_BENCH=ON -DLAUNCHER_BUILD_TESTS=ON \
  >"$WORK/cmake.log"
cmake --build "$BUILD" --target bench_cancel bench_download headless_driver -j"${CANCEL_BENCH_JOBS:-3}" \
  >>"$WORK/cmake.log" 2>&1 || { tail -n 40 "$WORK/cmake.log"; exit 1; }
CANCEL="$BUILD/bench/bench_cancel"
DRIVER="$BUILD/tests/headless_driver"

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
SERVER="http://127.0.0.1:$PORT"
echo "== writing the release in $WORK/www (scale $SCALE)"
"$BUILD/bench/bench_download" small-release "$WORK/www" "$SERVER" "$SCALE" >"$WORK/release.txt"
cat "$WORK/release.txt"
MANIFEST="$WORK/www/small/game/manifest.json"

echo "== starting nginx on $SERVER"
start_static_nginx "$WORK/nginx" "$PORT" "$WORK/www" "$SERVER/small/game/manifest.json"
find "$WORK/www" -type f -print0 | xargs -0 cat >/dev/null

SLOW=("$STRACE" -f -qq -o /dev/null)
for call in fsync fdatasync syncfs; do SLOW+=(-e "inject=$call:delay_exit=$DELAY_US"); done
TRACED=("$STRACE" -f -qq -o /dev/null -e trace=fsync,fdatasync,syncfs)
"${SLOW[@]}" true || { echo "strace cannot trace here (ptrace not permitted?)" >&2; exit 1; }

R="$WORK/results"
rm -rf "$R"
mkdir -p "$R"
# once NAME [WRAPPER...]: one cancelled install and its second run; every "key value" pair the
# driver printed goes to NAME.<key>.
once() {
  local name=$1
  shift
  if ! "$CANCEL" run "$DRIVER" "$WORK/run" "$SERVER/small" "$MANIFEST" "$AFTER" "$@" >"$R/$name.out" \
    2>"$R/$name.err"; then
    echo "run $name failed:" >&2
    cat "$R/$name.out" "$R/$name.err" >&2
    exit 1
  fi
  awk -v base="$R/$name" '{for (i = 1; i < NF; i += 2) print $(i + 1) >>(base "." $i)}' "$R/$name.out"
}

LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
# Runs alternate between the cases, so that a change of the machine's load falls on all of them.
for ((i = 1; i <= RUNS; i++)); do
  echo "== run $i of $RUNS"
  once slow "${SLOW[@]}"
  once traced "${TRACED[@]}"
  once plain
done

python3 - "$WORK/release.txt" "$LOAD" "$RUNS" "$AFTER" "$DELAY_US" "$R" <<'PY'
import os, statistics, sys
release, load, runs, after, delay_us, results = sys.argv[1:7]
def values(name, key):
    path = os.path.join(results, f"{name}.{key}")
    return [float(x) for x in open(path).read().split()] if os.path.exists(path) else [0.0]
med = lambda name, key: statistics.median(values(name, key))
print(f"\n{open(release).read().strip()}")
print(f"cancel once {after} files are in; medians of {runs} runs; load average before: {load}")
cases = (("slow", f"slow disk (each flush {int(delay_us) / 1000:g} ms slower, strace)"),
         ("traced", "under strace, no delay"), ("plain", "without strace"))
for name, label in cases:
    ms = values(name, "cancel_to_end_ms")
    intact = min(values(name, "intact"))
    print(f"{label}: cancel_to_end_ms {med(name, 'cancel_to_end_ms'):.0f} (runs: "
          f"{', '.join(f'{x:.0f}' for x in ms)}), {med(name, 'rows_at_cancel'):.0f} active rows and "
          f"{med(name, 'done_at_cancel'):.0f} files in at the cancel, {med(name, 'done_after_cancel'):.0f} finished "
          f"after it; second run {med(name, 'second_run_seconds'):.2f} s, game folder "
          f"{'intact' if intact == 1 else 'NOT intact'}")
slow, traced = med("slow", "cancel_to_end_ms"), med("traced", "cancel_to_end_ms")
print()
print(f"ratio cancel_ms slow_disk/no_delay: {slow / traced if traced > 0 else 0:.2f}")
print(f"ratio cancel_ms slow_disk/bound: {slow / 500:.2f}  (goal <= 1.0)")
print(f"goal cancel_ms_slow_disk: {slow:.0f} (<= 500)")
print(f"goal cancel_ms_no_delay: {traced:.0f} (<= 500)")
PY
