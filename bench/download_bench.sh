#!/usr/bin/env bash
# Download benchmark: writes a release of about 2 GiB in about 3,000 files (1 KiB to 64 MiB, content
# that zstd takes to about two thirds of its size), as zstd-compressed entries and as a chunked variant
# (content-addressed chunks), a release of about 20,000 small files (1 to 64 KiB, zstd) in 40 folders,
# and a release shaped like a game's data (about 16,000 files in about 550 folders up to 4 deep, a few
# with hundreds of files and many with a few; median file about 2 KiB, 100 bytes to 4 MiB with a long
# tail; text-like and structured content that zstd shrinks a lot beside already-compressed noise;
# zstd entries), all generated from fixed seeds, serves them from nginx on 127.0.0.1 (plain http, a
# free port, its own prefix) and measures, with a fresh game folder (and chunk cache) every run, as
# the median of several runs:
#   - the program's download step (signed manifest fetch, then the download queue with the default
#     parallelism N: fetch, unpack, BLAKE3 check, install) for the classic, the chunked, the
#     small-files and the game-shaped release;
#   - `curl --parallel --parallel-max N` fetching the same .zst files, then `zstd -d` on them
#     (N processes), which gives the same game folder; and the same followed by `sync`, which makes
#     the folder as durable as ours (every file of ours is on disk before its name points to it);
#     the small-files and the game-shaped release are measured against the one with `sync`;
#   - `aria2c -j N` fetching the same .zst files of the classic release (fetch only);
#   - the peak memory (/usr/bin/time -v) of each, and of one more run of ours for each release with
#     the largest parallel-downloads setting (20); for ours also the peak of the anonymous resident
#     memory (RssAnon, sampled by the driver every 20 ms: heap and stacks, without the mapped
#     executable and libraries) and the most rows the window's active-file list had at once.
#
# Environment:
#   DL_BENCH_SCALE      fraction of the full size (default 1; 0.05 for a quick run)
#   DL_BENCH_RUNS       measured runs per case (default 3)
#   DL_BENCH_CHUNK_KIB  chunk size of the chunked release in KiB (default 1024)
#   DL_BENCH_DIR        where the release and the game folders are made (default: a new folder under
#                       /var/tmp, removed after)
#   DL_BENCH_BUILD      build folder of the driver (default: build-bench in the source tree)
#   DL_BENCH_KEEP       1 keeps the generated folders
#   DL_BENCH_FLUSH      one-by-one or file-system: the install rounds flush one way only (default: the
#                       program's own choice)
#   DL_BENCH_JOBS       build parallelism (default 3)
#
# It ends with one line per goal, "goal <name>: <value> (<goal>)", for comparing runs over time.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/static_nginx.sh
source "$ROOT/bench/static_nginx.sh"
SCALE=${DL_BENCH_SCALE:-1}
RUNS=${DL_BENCH_RUNS:-3}
CHUNK_KIB=${DL_BENCH_CHUNK_KIB:-1024}
BUILD=${DL_BENCH_BUILD:-$ROOT/build-bench}
bench_work_folder download-bench "${DL_BENCH_DIR:-}" "${DL_BENCH_KEEP:-0}"

for tool in curl zstd python3 xargs; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[[ -x /usr/sbin/nginx ]] || { echo "missing /usr/sbin/nginx (apt-get install nginx-light)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (apt-get install time)" >&2; exit 1; }
if ! command -v aria2c >/dev/null; then
  echo "== installing aria2"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  { "${sudo_cmd[@]}" apt-get update && DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y \
      --no-install-recommends aria2; } >"$WORK/apt.log" 2>&1 || echo "aria2 could not be installed (see $WORK/apt.log)"
fi
HAVE_ARIA2=0
command -v aria2c >/dev/null && HAVE_ARIA2=1

echo "== building bench_download in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_BENCH=ON -DLAUNCHER_BUILD_TESTS=OFF \
  >"$WORK/cmake.log"
cmake --build "$BUILD" --target bench_download -j"${DL_BENCH_JOBS:-3}" >>"$WORK/cmake.log" 2>&1
DRIVER="$BUILD/bench/bench_download"

# A release kept from an earlier run (DL_BENCH_KEEP=1) with the same size and chunks is served again,
# on the port its chunk URLs name, when that port is free.
PORT=
if [[ -f "$WORK/release.key" ]]; then
  read -r old_scale old_chunk old_port <"$WORK/release.key"
  if [[ "$old_scale $old_chunk" == "$SCALE $CHUNK_KIB" && -f "$WORK/www/game.list" ]] &&
    python3 -c "import socket, sys; socket.socket().bind(('127.0.0.1', int(sys.argv[1])))" "$old_port" 2>/dev/null; then
    PORT=$old_port
    echo "== serving the release kept in $WORK/www"
  fi
fi
if [[ -z "$PORT" ]]; then
  PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  rm -rf "$WORK/www" "$WORK/release.key"
  echo "== writing the release in $WORK/www (scale $SCALE, chunks of $CHUNK_KIB KiB)"
  t0=$(date +%s.%N)
  "$DRIVER" release "$WORK/www" "http://127.0.0.1:$PORT" "$SCALE" "$CHUNK_KIB" >"$WORK/release.txt"
  "$DRIVER" small-release "$WORK/www" "http://127.0.0.1:$PORT" "$SCALE" >>"$WORK/release.txt"
  "$DRIVER" game-release "$WORK/www" "http://127.0.0.1:$PORT" "$SCALE" >>"$WORK/release.txt"
  echo "   written in $(echo "$(date +%s.%N) - $t0" | bc -l | cut -c1-6) s"
  echo "$SCALE $CHUNK_KIB $PORT" >"$WORK/release.key"
fi
cat "$WORK/release.txt"
SERVER="http://127.0.0.1:$PORT"

echo "== starting nginx on $SERVER"
start_static_nginx "$WORK/nginx" "$PORT" "$WORK/www" "$SERVER/classic/game/manifest.json"

N=$("$DRIVER" workers)
WIDE=20
N_WIDE=$("$DRIVER" workers "$WIDE")
echo "processors $(nproc), default parallelism N=$N (setting $WIDE: $N_WIDE at once), runs $RUNS"

# The reference's inputs: curl configs and an aria2 input file naming every .zst file.
for kind in classic small game; do
  while read -r rel; do
    printf 'url = "%s/%s/game/%s"\noutput = "%s"\n' "$SERVER" "$kind" "$rel" "$rel"
  done <"$WORK/www/$kind.list" >"$WORK/curl_$kind.config"
done
while read -r rel; do
  printf '%s/classic/game/%s\n  out=%s\n' "$SERVER" "$rel" "$rel"
done <"$WORK/www/classic.list" >"$WORK/aria2.input"
# curl + zstd on one release (its folder, then "classic", "small" or "game"): prints the seconds of both
# phases.
cat >"$WORK/curl_zstd.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
cd "\$1"
kind=\$2
t0=\$(date +%s.%N)
curl -sS --no-progress-meter --fail --parallel --parallel-max $N --create-dirs -K "$WORK/curl_\$kind.config"
t1=\$(date +%s.%N)
tr '\n' '\0' <"$WORK/www/\$kind.list" | xargs -0 -P $N -n 32 zstd -d -q -f --rm
t2=\$(date +%s.%N)
echo "fetch_seconds \$(echo "\$t1 - \$t0" | bc -l) unpack_seconds \$(echo "\$t2 - \$t1" | bc -l)"
EOF
chmod +x "$WORK/curl_zstd.sh"
printf '#!/usr/bin/env bash\nset -euo pipefail\n"%s" "$1" "$2"\nsync\n' "$WORK/curl_zstd.sh" >"$WORK/curl_zstd_sync.sh"
chmod +x "$WORK/curl_zstd_sync.sh"
ARIA2_CMD="aria2c -q -j $N --file-allocation=none --allow-overwrite=true --auto-file-renaming=false \
--console-log-level=warn --summary-interval=0 -i '$WORK/aria2.input' -d"

# Figures of this run go to $R (a kept folder may hold an earlier run's).
R="$WORK/results"
rm -rf "$R"
mkdir -p "$R"
median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
now() { date +%s.%N; }

# The folder of the run before goes before the next run. A removal leaves its inodes "recently
# deleted" for a minute on ext4 without a journal (as on this machine's disk), and every file made
# meanwhile pays a scan over them: the run after the removal of tens of thousands of files would be
# slowed by whichever run came before it (ours after the reference's 40,000 files of the small
# release, the reference after our 16,000). So the folders of the releases of many files are set
# aside, and removed once all runs are over; the others, of a few thousand files, are removed.
RUN_MANY_FILES=0
clear_run_folder() {
  if [[ -d "$WORK/run" && $RUN_MANY_FILES == 1 ]]; then
    mkdir -p "$WORK/set-aside"
    mv "$WORK/run" "$WORK/set-aside/run.$SECONDS.$RANDOM"
  fi
  rm -rf "$WORK/run"
}

# once NAME CMD...: one timed run in a fresh folder $WORK/run (the command's arguments name it).
# Appends the wall seconds to NAME.wall, the peak memory (KiB) to NAME.rss and every "key value" pair
# the command printed to NAME.<key>. Earlier runs' writes are flushed first, outside the timing.
once() {
  local name=$1
  shift
  clear_run_folder
  case $name in *small* | *game*) RUN_MANY_FILES=1 ;; *) RUN_MANY_FILES=0 ;; esac
  mkdir -p "$WORK/run/game" "$WORK/run/data"
  sync
  local t0 t1
  t0=$(now)
  /usr/bin/time -v -o "$R/$name.time" "$@" >"$R/$name.out"
  t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$R/$name.wall"
  awk -F': ' '/Maximum resident set size/ {print $2}' "$R/$name.time" >>"$R/$name.rss"
  awk -v base="$R/$name" '{for (i = 1; i < NF; i += 2) print $(i + 1) >>(base "." $i)}' "$R/$name.out"
}
med() { if [[ -s "$R/$1.$2" ]]; then median <"$R/$1.$2"; else echo 0; fi; }

rm -rf "$WORK/set-aside"  # left by an interrupted bench
LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== warming the page cache with the served files"
find "$WORK/www" -type f -print0 | xargs -0 cat >/dev/null
# Runs alternate between the cases, so that a change of the machine's load falls on all of them.
for ((i = 1; i <= RUNS; i++)); do
  echo "== run $i of $RUNS"
  once ours_classic "$DRIVER" download "$WORK/run/game" "$SERVER/classic" "$WORK/run/data"
  once ref_curl_zstd "$WORK/curl_zstd.sh" "$WORK/run/game" classic
  once ref_curl_zstd_sync "$WORK/curl_zstd_sync.sh" "$WORK/run/game" classic
  once ours_chunked "$DRIVER" download "$WORK/run/game" "$SERVER/chunked" "$WORK/run/data"
  if ((HAVE_ARIA2)); then once ref_aria2 sh -c "$ARIA2_CMD '$WORK/run/game'"; fi
  once ours_small "$DRIVER" download "$WORK/run/game" "$SERVER/small" "$WORK/run/data"
  once ref_small_sync "$WORK/curl_zstd_sync.sh" "$WORK/run/game" small
  once ours_game "$DRIVER" download "$WORK/run/game" "$SERVER/game" "$WORK/run/data"
  once ref_game_sync "$WORK/curl_zstd_sync.sh" "$WORK/run/game" game
done
echo "== one run of ours for each release with the parallel-downloads setting $WIDE (peak memory)"
for kind in classic chunked small game; do
  once "wide_$kind" "$DRIVER" download "$WORK/run/game" "$SERVER/$kind" "$WORK/run/data" "$WIDE"
done
RUN_MANY_FILES=0
clear_run_folder
rm -rf "$WORK/set-aside"

python3 - "$WORK/release.txt" "$LOAD" "$HAVE_ARIA2" "$N" "$WIDE" "$N_WIDE" \
  ours_classic "$(med ours_classic wall)" ours_classic.dl "$(med ours_classic download_seconds)" \
  ours_classic.rss "$(med ours_classic rss)" ours_classic.threads "$(med ours_classic threads_peak)" \
  ours_classic.anon "$(med ours_classic anon_peak_kib)" ours_classic.rows "$(med ours_classic active_rows_peak)" \
  ours_chunked "$(med ours_chunked wall)" ours_chunked.dl "$(med ours_chunked download_seconds)" \
  ours_chunked.rss "$(med ours_chunked rss)" ours_chunked.threads "$(med ours_chunked threads_peak)" \
  ours_chunked.anon "$(med ours_chunked anon_peak_kib)" ours_chunked.rows "$(med ours_chunked active_rows_peak)" \
  ref_curl_zstd "$(med ref_curl_zstd wall)" ref_curl_zstd.fetch "$(med ref_curl_zstd fetch_seconds)" \
  ref_curl_zstd.unpack "$(med ref_curl_zstd unpack_seconds)" ref_curl_zstd.rss "$(med ref_curl_zstd rss)" \
  ref_curl_zstd_sync "$(med ref_curl_zstd_sync wall)" \
  ref_aria2 "$(med ref_aria2 wall)" ref_aria2.rss "$(med ref_aria2 rss)" \
  ours_small "$(med ours_small wall)" ours_small.dl "$(med ours_small download_seconds)" \
  ours_small.rss "$(med ours_small rss)" ours_small.threads "$(med ours_small threads_peak)" \
  ours_small.anon "$(med ours_small anon_peak_kib)" ours_small.rows "$(med ours_small active_rows_peak)" \
  ref_small_sync "$(med ref_small_sync wall)" ref_small_sync.fetch "$(med ref_small_sync fetch_seconds)" \
  ref_small_sync.unpack "$(med ref_small_sync unpack_seconds)" \
  ours_game "$(med ours_game wall)" ours_game.dl "$(med ours_game download_seconds)" \
  ours_game.rss "$(med ours_game rss)" ours_game.threads "$(med ours_game threads_peak)" \
  ours_game.anon "$(med ours_game anon_peak_kib)" ours_game.rows "$(med ours_game active_rows_peak)" \
  ref_game_sync "$(med ref_game_sync wall)" ref_game_sync.fetch "$(med ref_game_sync fetch_seconds)" \
  ref_game_sync.unpack "$(med ref_game_sync unpack_seconds)" \
  wide_classic "$(med wide_classic wall)" wide_classic.rss "$(med wide_classic rss)" \
  wide_classic.anon "$(med wide_classic anon_peak_kib)" wide_classic.rows "$(med wide_classic active_rows_peak)" \
  wide_chunked "$(med wide_chunked wall)" wide_chunked.rss "$(med wide_chunked rss)" \
  wide_chunked.anon "$(med wide_chunked anon_peak_kib)" wide_chunked.rows "$(med wide_chunked active_rows_peak)" \
  wide_small "$(med wide_small wall)" wide_small.rss "$(med wide_small rss)" \
  wide_small.anon "$(med wide_small anon_peak_kib)" wide_small.rows "$(med wide_small active_rows_peak)" \
  wide_game "$(med wide_game wall)" wide_game.rss "$(med wide_game rss)" \
  wide_game.anon "$(med wide_game anon_peak_kib)" wide_game.rows "$(med wide_game active_rows_peak)" \
  <<'PY'
import re, sys
release = open(sys.argv[1]).read()
load, have_aria2, n, wide, n_wide = sys.argv[2], sys.argv[3] == "1", sys.argv[4], sys.argv[5], sys.argv[6]
v = dict(zip(sys.argv[7::2], map(float, sys.argv[8::2])))
sizes = re.findall(r"release (\w+): (\d+) files, ([\d.]+) GiB plain, ([\d.]+) GiB as zstd", release)
sizes = {kind: (int(f), float(p), float(z)) for kind, f, p, z in sizes}
files, plain, zst = sizes["classic"]
small_files, small_plain, small_zst = sizes["small"]
game_files, game_plain, game_zst = sizes["game"]
mib = lambda gib, s: gib * 1024 / s if s > 0 else 0
# Memory and list figures of one of our runs: resident peak, anonymous peak, threads, active rows.
def ours_memory(name):
    return (f"peak {v[name + '.rss'] / 1024:.1f} MiB (anonymous {v[name + '.anon'] / 1024:.1f} MiB), "
            f"{v[name + '.threads']:.0f} threads, at most {v[name + '.rows']:.0f} active rows")
print(f"\n{release.strip()}")
print(f"parallelism N={n}, load average before: {load}; times are medians of whole processes")
print(f"ours classic (zstd):  {v['ours_classic']:.2f} s, {mib(zst, v['ours_classic']):.0f} MiB/s over the wire, "
      f"{mib(plain, v['ours_classic']):.0f} MiB/s installed (download step alone {v['ours_classic.dl']:.2f} s), "
      f"{ours_memory('ours_classic')}")
print(f"ours chunked:         {v['ours_chunked']:.2f} s, {mib(plain, v['ours_chunked']):.0f} MiB/s installed "
      f"(download step alone {v['ours_chunked.dl']:.2f} s), {ours_memory('ours_chunked')}")
print(f"curl --parallel + zstd -d: {v['ref_curl_zstd']:.2f} s (fetch {v['ref_curl_zstd.fetch']:.2f} s, "
      f"unpack {v['ref_curl_zstd.unpack']:.2f} s), peak {v['ref_curl_zstd.rss'] / 1024:.1f} MiB (largest process)")
print(f"curl --parallel + zstd -d + sync (our durability): {v['ref_curl_zstd_sync']:.2f} s")
if have_aria2:
    print(f"aria2c -j {n} (fetch only): {v['ref_aria2']:.2f} s, {mib(zst, v['ref_aria2']):.0f} MiB/s, "
          f"peak {v['ref_aria2.rss'] / 1024:.1f} MiB")
print()
print(f"ratio classic_throughput ours/curl+zstd: {v['ref_curl_zstd'] / v['ours_classic']:.2f}  (no sync)")
print(f"ratio chunked_throughput ours/curl+zstd: {v['ref_curl_zstd'] / v['ours_chunked']:.2f}  (no sync)")
print(f"ratio classic_throughput ours/curl+zstd+sync: {v['ref_curl_zstd_sync'] / v['ours_classic']:.2f}  (goal >= 1.0)")
print(f"ratio chunked_throughput ours/curl+zstd+sync: {v['ref_curl_zstd_sync'] / v['ours_chunked']:.2f}  (goal >= 1.0)")
if have_aria2:
    print(f"ratio classic_throughput ours/aria2c: {v['ref_aria2'] / v['ours_classic']:.2f}  (aria2c only fetches)")
    print(f"ratio chunked_throughput ours/aria2c: {v['ref_aria2'] / v['ours_chunked']:.2f}  (aria2c only fetches)")
else:
    print("ratio ours/aria2c: skipped (aria2c not available)")
print(f"ours small files:     {v['ours_small']:.2f} s for {small_files} files, "
      f"{mib(small_plain, v['ours_small']):.0f} MiB/s installed (download step alone {v['ours_small.dl']:.2f} s), "
      f"{ours_memory('ours_small')}")
print(f"small files, curl --parallel + zstd -d + sync: {v['ref_small_sync']:.2f} s "
      f"(fetch {v['ref_small_sync.fetch']:.2f} s, unpack {v['ref_small_sync.unpack']:.2f} s)")
print(f"ratio small_throughput ours/curl+zstd+sync: {v['ref_small_sync'] / v['ours_small']:.2f}  (goal >= 1.0)")
print(f"ours game-shaped:     {v['ours_game']:.2f} s for {game_files} files, "
      f"{mib(game_plain, v['ours_game']):.0f} MiB/s installed (download step alone {v['ours_game.dl']:.2f} s), "
      f"{ours_memory('ours_game')}")
print(f"game-shaped, curl --parallel + zstd -d + sync: {v['ref_game_sync']:.2f} s "
      f"(fetch {v['ref_game_sync.fetch']:.2f} s, unpack {v['ref_game_sync.unpack']:.2f} s)")
print(f"ratio game_throughput ours/curl+zstd+sync: {v['ref_game_sync'] / v['ours_game']:.2f}  (goal >= 1.0)")
print()
for name in ("ours_classic", "ours_chunked", "ours_small", "ours_game"):
    print(f"peak_memory {name} (N={n}): {v[name + '.rss'] / 1024:.1f} MiB, "
          f"anonymous {v[name + '.anon'] / 1024:.1f} MiB")
for kind in ("classic", "chunked", "small", "game"):
    print(f"peak_memory {kind}, parallel-downloads setting {wide} ({n_wide} at once): "
          f"{v['wide_' + kind + '.rss'] / 1024:.1f} MiB, anonymous {v['wide_' + kind + '.anon'] / 1024:.1f} MiB, "
          f"{v['wide_' + kind]:.2f} s, at most {v['wide_' + kind + '.rows']:.0f} active rows (one run)")
peak_n = max(v[name + ".rss"] for name in ("ours_classic", "ours_chunked", "ours_small", "ours_game")) / 1024
peak_wide = max(v["wide_" + kind + ".rss"] for kind in ("classic", "chunked", "small", "game")) / 1024
print()
print(f"goal classic_vs_curl_zstd_sync: {v['ref_curl_zstd_sync'] / v['ours_classic']:.2f} (>= 1.0)")
print(f"goal chunked_vs_curl_zstd_sync: {v['ref_curl_zstd_sync'] / v['ours_chunked']:.2f} (>= 1.0)")
print(f"goal small_vs_curl_zstd_sync: {v['ref_small_sync'] / v['ours_small']:.2f} (>= 1.0)")
print(f"goal game_vs_curl_zstd_sync: {v['ref_game_sync'] / v['ours_game']:.2f} (>= 1.0)")
print(f"goal peak_mib_n{n}: {peak_n:.1f} (< 64)")
print(f"goal peak_mib_small_n{n}: {v['ours_small.rss'] / 1024:.1f} (< 64)")
print(f"goal peak_mib_parallel_{wide}: {peak_wide:.1f} (< 96)")
PY
