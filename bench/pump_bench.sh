#!/usr/bin/env bash
# Window event pump benchmark: records the window events of two real update runs through the
# headless driver against nginx on 127.0.0.1 (a quick check of 50,000 up-to-date files with a warm
# file-state cache, and a download of 3,000 files into an empty game folder), then replays each
# recording at its recorded pace through the window's pump into a page view that only counts, and
# prints the lag between the last event and the page's final state, the longest tick, the script
# calls per tick and the calls and bytes per second, beside the 64-events-a-tick pump.
#
# Environment:
#   PUMP_BENCH_CHECK_FILES     files of the quick check (default 50000)
#   PUMP_BENCH_DOWNLOAD_FILES  files of the download (default 3000)
#   PUMP_BENCH_DOWNLOAD_KIB    largest downloaded file in KiB (default 256)
#   PUMP_BENCH_DIR             work folder (default: a new folder under /var/tmp, removed after)
#   PUMP_BENCH_BUILD           build folder (default: build-pump-bench in the source tree)
#   PUMP_BENCH_KEEP            1 keeps the work folder (the recordings are in it)
#   PUMP_BENCH_JOBS            build jobs (default 3)
#   PUMP_BENCH_BUILD_TYPE      build type (default Release)
#
# `bench/pump_bench.sh fixtures <folder>` records instead the four small event streams that the
# pump's equivalence test replays (tests/user/window/recordings): a full check that also downloads,
# a download, a failed run (files missing on the server) and a mirror error (two servers without a
# release).
set -euo pipefail
MODE=${1:-bench}
FIXTURES=${2:-}
if [[ "$MODE" == fixtures && -z "$FIXTURES" ]]; then echo "usage: $0 [fixtures <folder>]" >&2; exit 2; fi

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/static_nginx.sh
source "$ROOT/bench/static_nginx.sh"
CHECK_FILES=${PUMP_BENCH_CHECK_FILES:-50000}
DOWNLOAD_FILES=${PUMP_BENCH_DOWNLOAD_FILES:-3000}
DOWNLOAD_KIB=${PUMP_BENCH_DOWNLOAD_KIB:-256}
BUILD=${PUMP_BENCH_BUILD:-$ROOT/build-pump-bench}
bench_work_folder pump-bench "${PUMP_BENCH_DIR:-}" "${PUMP_BENCH_KEEP:-0}"

command -v python3 >/dev/null || { echo "missing tool: python3" >&2; exit 1; }
command -v curl >/dev/null || { echo "missing tool: curl" >&2; exit 1; }
[[ -x /usr/sbin/nginx ]] || { echo "missing /usr/sbin/nginx (apt-get install nginx-light)" >&2; exit 1; }

echo "== building bench_pump and headless_driver in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE="${PUMP_BENCH_BUILD_TYPE:-Release}" -DLAUNCHER_BUILD_BENCH=ON -DLAUNCHER_BUILD_TESTS=ON \
  >"$WORK/cmake.log"
cmake --build "$BUILD" --target bench_pump headless_driver -j"${PUMP_BENCH_JOBS:-3}" >>"$WORK/cmake.log" 2>&1 ||
  { tail -n 40 "$WORK/cmake.log"; exit 1; }
PUMP="$BUILD/bench/bench_pump"
DRIVER="$BUILD/tests/headless_driver"

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
SERVER="http://127.0.0.1:$PORT"
echo "== writing the releases in $WORK/www"
mkdir -p "$WORK/www"
if [[ "$MODE" == fixtures ]]; then
  mkdir -p "$WORK/full/game" "$WORK/download/game" "$WORK/failed/game" "$WORK/mirror/game"
  "$PUMP" release "$WORK/www/full" "$SERVER/full" 150 4 "$WORK/full/game"
  # A few files missing or changed in the game folder: the full check downloads them.
  rm -f "$WORK/full/game/data/d000/file00001"[0-4].bin
  echo changed >"$WORK/full/game/data/d000/file000020.bin"
  "$PUMP" release "$WORK/www/download" "$SERVER/download" 40 512
  # Two files gone from the server (both forms): the run fails after the others are in.
  "$PUMP" release "$WORK/www/failed" "$SERVER/failed" 30 64
  rm -f "$WORK/www/failed/game/data/d000/file00000"[3-4].bin*
else
  mkdir -p "$WORK/check/game" "$WORK/download/game"
  "$PUMP" release "$WORK/www/check" "$SERVER/check" "$CHECK_FILES" 1 "$WORK/check/game"
  "$PUMP" release "$WORK/www/download" "$SERVER/download" "$DOWNLOAD_FILES" "$DOWNLOAD_KIB"
fi

echo "== starting nginx on $SERVER"
start_static_nginx "$WORK/nginx" "$PORT" "$WORK/www" "$SERVER/download/game/manifest.json"

if [[ "$MODE" == fixtures ]]; then
  mkdir -p "$FIXTURES"
  "$PUMP" record "$DRIVER" "$WORK/full" "$SERVER/full" full 0 "$FIXTURES/full-check.jsonl"
  "$PUMP" record "$DRIVER" "$WORK/download" "$SERVER/download" quick 0 "$FIXTURES/download.jsonl"
  "$PUMP" record "$DRIVER" "$WORK/failed" "$SERVER/failed" quick 0 "$FIXTURES/failed-run.jsonl"
  # A mirror error run is short: tests/user/window/recordings/README.md says how the fixture joins it
  # to the download.
  "$PUMP" record "$DRIVER" "$WORK/mirror" "$SERVER/none-a,$SERVER/none-b" quick 0 "$FIXTURES/mirror-error-run.jsonl"
  exit 0
fi

echo "== recording a quick check of $CHECK_FILES files (after one run that fills the file-state cache)"
"$PUMP" record "$DRIVER" "$WORK/check" "$SERVER/check" quick 1 "$WORK/quick-check.jsonl"
echo "== recording a download of $DOWNLOAD_FILES files"
"$PUMP" record "$DRIVER" "$WORK/download" "$SERVER/download" quick 0 "$WORK/download.jsonl"

echo "== replaying (ticks of 50 ms; 'live' sends each event at its recorded time)"
"$PUMP" replay "$WORK/quick-check.jsonl" "$WORK/download.jsonl"
