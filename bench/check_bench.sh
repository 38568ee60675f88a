#!/usr/bin/env bash
# Game folder check benchmark: builds a game folder (3,000 files from 1 KiB to 64 MiB, about 2 GiB)
# and a tree of 100,000 small files, writes manifests for them and measures, with a warm page
# cache and as the median of several runs:
#   - the full check with BLAKE3 digests against `b3sum --num-threads N` over the same files, and
#     with SHA-256 digests against `sha256sum` in N parallel processes, N being the check's own
#     worker count;
#   - the full check with BLAKE3 digests on the small-file tree against
#     `find … -print0 | xargs -0 b3sum --num-threads N` (which goes file after file);
#   - the quick check with a warm file-state cache on the small-file tree against a bare metadata
#     walk (bench/metadata_walk.c: fstatat on folder handles) and against
#     `find … -printf '%s %T@\n'`;
#   - the peak memory (/usr/bin/time -v) of each.
# It ends with one line per goal, "goal <name>: <value> (<goal>)", for comparing runs over time.
#
# Environment:
#   CHECK_BENCH_SCALE  fraction of the full size (default 1; 0.05 for a quick run)
#   CHECK_BENCH_RUNS   measured runs per case (default 5)
#   CHECK_BENCH_DIR    where the folders are made (default: a new folder under /var/tmp, removed after)
#   CHECK_BENCH_BUILD  build folder of the driver (default: build-bench in the source tree)
#   CHECK_BENCH_KEEP   1 keeps the generated folders
#   CHECK_BENCH_JOBS   build parallelism (default 3)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCALE=${CHECK_BENCH_SCALE:-1}
RUNS=${CHECK_BENCH_RUNS:-5}
BUILD=${CHECK_BENCH_BUILD:-$ROOT/build-bench}
WORK=${CHECK_BENCH_DIR:-}
if [[ -z "$WORK" ]]; then
  WORK=$(mktemp -d /var/tmp/check-bench.XXXXXX)
fi
cleanup() {
  if [[ "${CHECK_BENCH_KEEP:-0}" != 1 ]]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT

for tool in b3sum sha256sum find xargs python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (apt-get install time)" >&2; exit 1; }

echo "== building bench_check in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_BENCH=ON -DLAUNCHER_BUILD_TESTS=OFF \
  >"$WORK/cmake.log"
cmake --build "$BUILD" --target bench_check bench_walk -j"${CHECK_BENCH_JOBS:-3}" >>"$WORK/cmake.log" 2>&1
DRIVER="$BUILD/bench/bench_check"
WALK="$BUILD/bench/bench_walk"

echo "== making the folders in $WORK (scale $SCALE)"
python3 - "$WORK" "$SCALE" <<'PY'
import os, random, sys
work, scale = sys.argv[1], float(sys.argv[2])
rng = random.Random(20240601)
block = os.urandom(72 << 20)

def put(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    off = rng.randrange(0, len(block) - size + 1)
    with open(path, "wb") as f:
        f.write(block[off:off + size])

# (count, size): 3,000 files, about 2 GiB, with a little jitter so sizes are not all equal.
buckets = [(16, 64 << 20), (32, 16 << 20), (64, 4 << 20), (128, 1 << 20), (256, 256 << 10),
           (504, 64 << 10), (1000, 16 << 10), (1000, 1 << 10)]
n = 0
total = 0
for count, size in buckets:
    for _ in range(max(1, round(count * scale))):
        s = size if size <= 1024 else size - rng.randrange(0, size // 8)
        put(os.path.join(work, "game", f"dir{n % 40:02d}", f"file{n:05d}.bin"), s)
        n += 1
        total += s
print(f"game folder: {n} files, {total / (1 << 30):.2f} GiB")

count = max(100, round(100_000 * scale))
for i in range(count):
    put(os.path.join(work, "tree", f"d{i // 100:04d}", f"f{i:06d}.dat"), rng.randrange(64, 4097))
print(f"small-file tree: {count} files")
PY

"$DRIVER" manifest "$WORK/game" "$WORK/game-blake3.json" blake3
"$DRIVER" manifest "$WORK/game" "$WORK/game-sha256.json" sha256
"$DRIVER" manifest "$WORK/tree" "$WORK/tree-blake3.json" blake3
(cd "$WORK/game" && find . -type f -print0 | sort -z >"$WORK/game.list")
GAME_FILES=$(tr -cd '\0' <"$WORK/game.list" | wc -c)
N=$("$DRIVER" workers "$GAME_FILES")
echo "processors $(nproc), check workers N=$N, runs $RUNS"

median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
now() { date +%s.%N; }

# once NAME CMD...: one timed run. Appends the process's wall seconds to NAME.wall, its peak memory
# (KiB, /usr/bin/time -v) to NAME.rss and, for the driver, the check's own seconds to NAME.check and
# the memory held before the check started (the manifest) to NAME.base.
once() {
  local name=$1
  shift
  local t0 t1
  t0=$(now)
  /usr/bin/time -v -o "$WORK/$name.time" "$@" >"$WORK/$name.out"
  t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$WORK/$name.wall"
  awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/$name.time" >>"$WORK/$name.rss"
  if grep -q '^check_seconds' "$WORK/$name.out"; then
    awk '{print $2}' "$WORK/$name.out" >>"$WORK/$name.check"
    awk '{for (i = 1; i < NF; i++) if ($i == "rss_before_check_kib") print $(i + 1)}' "$WORK/$name.out" \
      >>"$WORK/$name.base"
    awk '{for (i = 1; i < NF; i++) if ($i == "manifest_seconds") print $(i + 1)}' "$WORK/$name.out" \
      >>"$WORK/$name.manifest"
  fi
}
# pair OURS REF 'CMD OURS' 'CMD REF': RUNS runs of each, alternating, so that a change of the
# machine's load between runs falls on both sides.
pair() {
  local ours=$1 ref=$2 ours_cmd=$3 ref_cmd=$4
  for ((i = 0; i < RUNS; i++)); do
    once "$ours" sh -c "$ours_cmd"
    once "$ref" sh -c "$ref_cmd"
  done
}
med() { median <"$WORK/$1.$2"; }

# A kept folder holds the figures of an earlier run: every median is of this run's alone.
rm -f "$WORK"/*.wall "$WORK"/*.rss "$WORK"/*.check "$WORK"/*.base "$WORK"/*.manifest
LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
cd "$WORK/game"
echo "== warming the page cache"
xargs -0 cat <"$WORK/game.list" >/dev/null
find "$WORK/tree" -type f -print0 | xargs -0 cat >/dev/null

echo "== full check, BLAKE3 (N=$N)"
pair ours_full_b3 ref_b3sum "'$DRIVER' check '$WORK/game' '$WORK/game-blake3.json' full '$WORK/data-b3'" \
  "xargs -0 b3sum --num-threads $N <'$WORK/game.list' >/dev/null"
echo "== full check, SHA-256 (N=$N)"
pair ours_full_sha ref_sha256sum "'$DRIVER' check '$WORK/game' '$WORK/game-sha256.json' full '$WORK/data-sha'" \
  "xargs -0 -P $N -n 16 sha256sum <'$WORK/game.list' >/dev/null"
echo "== full check on the small-file tree, BLAKE3 (N=$N)"
pair ours_full_small ref_b3sum_small "'$DRIVER' check '$WORK/tree' '$WORK/tree-blake3.json' full '$WORK/data-small'" \
  "find '$WORK/tree' -type f -print0 | xargs -0 b3sum --num-threads $N >/dev/null"
echo "== quick check, warm file-state cache"
"$DRIVER" check "$WORK/tree" "$WORK/tree-blake3.json" quick "$WORK/data-tree" >/dev/null  # fills the cache
pair ours_quick ref_find "'$DRIVER' check '$WORK/tree' '$WORK/tree-blake3.json' quick '$WORK/data-tree'" \
  "find '$WORK/tree' -printf '%s %T@\\n' >/dev/null"
for ((i = 0; i < RUNS; i++)); do once ref_walk "$WALK" "$WORK/tree"; done

GAME_BYTES=$(du -sb --apparent-size "$WORK/game" | awk '{print $1}')
TREE_FILES=$(find "$WORK/tree" -type f | wc -l)
report() {
  python3 - "$@" <<'PY'
import sys
bytes_, tree_files, load = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
v = dict(zip(sys.argv[4::2], map(float, sys.argv[5::2])))
gib = bytes_ / (1 << 30)
print(f"\ngame folder {gib:.2f} GiB, small-file tree {tree_files} files, load average before: {load}")
print("times are medians; 'check' is the check's own time inside the driver, 'process' adds the driver's")
print("start (loading its libraries, reading the manifest: 'manifest') and end")
for ours, ref, label in (("ours_full_b3", "ref_b3sum", "full check BLAKE3 vs b3sum"),
                         ("ours_full_sha", "ref_sha256sum", "full check SHA-256 vs sha256sum")):
    print(f"{label}: ours check {v[ours + '.check']:.3f} s ({gib / v[ours + '.check']:.2f} GiB/s), "
          f"process {v[ours]:.3f} s; reference {v[ref]:.3f} s ({gib / v[ref]:.2f} GiB/s)")
print(f"full check BLAKE3 on {tree_files} small files: ours check {v['ours_full_small.check']:.3f} s, "
      f"manifest {v['ours_full_small.manifest']:.3f} s, process {v['ours_full_small']:.3f} s; "
      f"find | xargs b3sum {v['ref_b3sum_small']:.3f} s")
print(f"quick check: ours check {v['ours_quick.check']:.3f} s, manifest {v['ours_quick.manifest']:.3f} s, "
      f"process {v['ours_quick']:.3f} s; "
      f"bare walk (fstatat on folder handles) {v['ref_walk']:.3f} s; find {v['ref_find']:.3f} s")
for name in ("ours_full_b3", "ours_full_sha", "ours_full_small", "ours_quick"):
    print(f"peak memory {name}: {v[name + '.rss'] / 1024:.1f} MiB during the check "
          f"({v[name + '.base'] / 1024:.1f} MiB held before it: the manifest, the libraries and the "
          "file-state cache as far as it was read ahead)")
for name in ("ref_b3sum", "ref_sha256sum", "ref_b3sum_small", "ref_walk", "ref_find"):
    print(f"peak memory {name}: {v[name + '.rss'] / 1024:.1f} MiB (largest single process)")
print()
print(f"ratio full_blake3_throughput ours/b3sum: {v['ref_b3sum'] / v['ours_full_b3.check']:.2f}  "
      f"(goal >= 0.9; whole process {v['ref_b3sum'] / v['ours_full_b3']:.2f})")
print(f"ratio full_sha256_throughput ours/sha256sum: {v['ref_sha256sum'] / v['ours_full_sha.check']:.2f}  "
      f"(goal >= 0.9; whole process {v['ref_sha256sum'] / v['ours_full_sha']:.2f})")
print(f"ratio quick_check_time ours/find: {v['ours_quick.check'] / v['ref_find']:.2f}  "
      f"(goal <= 2; whole process {v['ours_quick'] / v['ref_find']:.2f})")
print(f"ratio peak_memory full_blake3 ours/b3sum: {v['ours_full_b3.rss'] / v['ref_b3sum.rss']:.2f}")
print(f"ratio peak_memory full_sha256 ours/sha256sum: {v['ours_full_sha.rss'] / v['ref_sha256sum.rss']:.2f}")
print(f"ratio peak_memory quick ours/find: {v['ours_quick.rss'] / v['ref_find.rss']:.2f}")
print()
print(f"goal full_small_vs_b3sum: {v['ref_b3sum_small'] / v['ours_full_small']:.2f} (>= 2)")
print(f"goal full_large_vs_b3sum: {v['ref_b3sum'] / v['ours_full_b3']:.2f} (>= 1.0, hold)")
print(f"goal quick_vs_walk: {v['ours_quick'] / v['ref_walk']:.2f} (<= 1.5)")
print(f"goal peak_mib_full_small: {v['ours_full_small.rss'] / 1024:.1f} (< 64)")
print(f"goal peak_mib_quick: {v['ours_quick.rss'] / 1024:.1f} (< 64)")
PY
}
args=()
for name in ours_full_b3 ref_b3sum ours_full_sha ref_sha256sum ours_full_small ref_b3sum_small ours_quick ref_find \
  ref_walk; do
  args+=("$name" "$(med "$name" wall)" "$name.rss" "$(med "$name" rss)")
done
for name in ours_full_b3 ours_full_sha ours_full_small ours_quick; do
  args+=("$name.check" "$(med "$name" check)" "$name.base" "$(med "$name" base)" \
    "$name.manifest" "$(med "$name" manifest)")
done
report "$GAME_BYTES" "$TREE_FILES" "$LOAD" "${args[@]}"
