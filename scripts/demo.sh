#!/usr/bin/env bash
# Shows the launcher working on this machine without any server of your own:
#   1. installs what is needed (scripts/setup.sh --packages-only) and builds the program into
#      build-demo/ (the launcher with the test bundle and the demo release writer, not the tests);
#   2. writes a demo release signed with the test key and serves it with nginx on a free loopback port;
#   3. starts the launcher against it in demo/game, with its own HOME and XDG folders under demo/home
#      (no shortcut on your desktop, no settings mixed with yours).
# With a display the window appears: press the check button, then Play (a stand-in client notes its
# start in demo/game/client-started.txt). Without one it runs under Xvfb, presses the check button,
# waits until the check is done, saves a screenshot and says where.
#   DEMO_DIR=<folder> scripts/demo.sh       (default: ./demo); DEMO_JOBS=<n> limits the build jobs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh --packages-only

demo=${DEMO_DIR:-$root/demo}
build=$root/build-demo
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port/release"
mkdir -p "$build"
sed "s#http://127.0.0.1:18080/release#$url#g" tests/support/test_bundle.toml > "$build/demo_bundle.toml.new"
# Keep the file (and so the build) unchanged when the port is the same as last time.
if ! cmp -s "$build/demo_bundle.toml.new" "$build/demo_bundle.toml"; then
  mv "$build/demo_bundle.toml.new" "$build/demo_bundle.toml"
else
  rm -f "$build/demo_bundle.toml.new"
fi

echo "== building the launcher (demo bundle: $url)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_BUNDLE_FILE="$build/demo_bundle.toml" >/dev/null
cmake --build "$build" -j "${DEMO_JOBS:-$(nproc)}" --target launcher demo_release

echo "== writing the demo release"
rm -rf "$demo/www" "$demo/nginx"
mkdir -p "$demo/www" "$demo/nginx/logs" "$demo/game" "$demo/home"
"$build/tests/demo_release" "$demo/www/release" "$url"

cat > "$demo/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log $demo/nginx/logs/access.log;
  client_body_temp_path $demo/nginx/body; proxy_temp_path $demo/nginx/proxy;
  fastcgi_temp_path $demo/nginx/fastcgi; uwsgi_temp_path $demo/nginx/uwsgi; scgi_temp_path $demo/nginx/scgi;
  default_type application/octet-stream;
  types { application/json json; }
  server {
    listen 127.0.0.1:$port;
    root $demo/www;
  }
}
CONF

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

/usr/sbin/nginx -p "$demo/nginx" -c "$demo/nginx/nginx.conf" -e "$demo/nginx/logs/error.log" &
pids+=($!)
for _ in $(seq 100); do
  curl -fsS -o /dev/null "$url/game/manifest.json" 2>/dev/null && break
  sleep 0.1
done
echo "== serving the demo release at $url"

# The game folder: the launcher brings it up to date and starts the stand-in client from it.
cat > "$demo/game/config.toml" <<CONF
[updater]
version = "1.0.0"

[server]
update_server_url = "$url"
mirrors = []
manifest_public_key = ""

[game]
game_path = "."
check_on_start = false
auto_start_game = false
game_exe = "bin/korvex-client"

[network]
proxy = ""
connect_timeout_sec = 15
read_timeout_sec = 60
max_parallel_downloads = 4
dns_override = ""
CONF

home=$demo/home
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/Desktop"
run_env=(
  "HOME=$home" "XDG_CONFIG_HOME=$home/.config" "XDG_DATA_HOME=$home/.local/share" "XDG_CACHE_HOME=$home/.cache"
  "XDG_DESKTOP_DIR=$home/Desktop" "NO_AT_BRIDGE=1"
)
log=$demo/launcher.log

if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  # Your own display: X needs your authority file, which lives in your real HOME.
  [[ -n ${DISPLAY:-} ]] && run_env+=("XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}")
  echo "== starting the launcher (log: $log); close its window to end the demo"
  (cd "$demo/game" && env "${run_env[@]}" "$build/launcher" 2>&1 | tee "$log")
  exit 0
fi

echo "== no display: running the launcher under Xvfb"
mkdir -p "$home/run" && chmod 700 "$home/run"
rm -f "$demo/display.txt"
# Xvfb picks a free display itself and writes its number to descriptor 3.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$demo/display.txt" 2>"$demo/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do
  [[ -s $demo/display.txt ]] && break
  sleep 0.1
done
display=":$(head -n1 "$demo/display.txt")"
DISPLAY=$display HOME=$home openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
sleep 3  # the window manager starts

(cd "$demo/game" && exec env "${run_env[@]}" "XDG_RUNTIME_DIR=$home/run" "DISPLAY=$display" GDK_BACKEND=x11 \
  "$build/launcher" >"$log" 2>&1) &
launcher_pid=$!
pids+=($launcher_pid)

title="Korvex Project (test)"
window=""
for _ in $(seq 1200); do
  window=$(DISPLAY=$display xdotool search --onlyvisible --name "^${title//(/\\(}" 2>/dev/null | head -n1 || true)
  window=${window%%$'\n'*}
  [[ -n $window ]] && break
  kill -0 "$launcher_pid" 2>/dev/null || { cat "$log"; echo "the launcher ended early (log: $log)" >&2; exit 1; }
  sleep 0.1
done
[[ -n $window ]] || { echo "the launcher window did not appear (log: $log)" >&2; exit 1; }
echo "== the window is up; pressing the check button"
eval "$(DISPLAY=$display xdotool getwindowgeometry --shell "$window")"
# The check button's place on the built-in page at the test bundle's 1200 x 750 (the window tests
# measure it in a preview run of the same page), relative to the window's top-left corner.
check_x=${DEMO_CHECK_X:-288}
check_y=${DEMO_CHECK_Y:-672}
# The pointer goes onto the button first: its hover look alone changes the screen, and the picture
# taken before the click must already show it, so that only the click's result counts as a change.
DISPLAY=$display xdotool mousemove --window "$window" "$check_x" "$check_y"
sleep 2
# The screen's pixels alone (a PNG also holds the time it was taken), to tell whether it changed.
pixels=(env "DISPLAY=$display" import -window root -depth 8 rgb:-)
"${pixels[@]}" >"$demo/screen-before.rgb"
DISPLAY=$display xdotool click 1
for _ in $(seq 1800); do
  grep -q "Обновление завершено успешно" "$log" && break
  if grep -q "Ошибка обновления" "$log"; then echo "the check failed (log: $log)" >&2; break; fi
  sleep 0.1
done
# On a loaded machine the page may repaint seconds after its last patch: wait until the screen shows
# something other than before the click and has not changed for 3 s (at most 90 s), so that the
# screenshot shows the result.
settled=1
scripts/screen_settled.sh "$demo/screen-before.rgb" "$demo" "${pixels[@]}" || settled=""
shot=$demo/launcher-screenshot.png
DISPLAY=$display import -window root "$shot"
rm -f "$demo/screen-before.rgb"
[[ -n $settled ]] || echo "== the window was still changing after 90 s: the screenshot may show an earlier state"
if grep -q "Обновление завершено успешно" "$log"; then
  echo "== the check is done: the game folder $demo/game is up to date"
else
  echo "== the check did not report done within 3 minutes"
fi
echo "== screenshot: $shot"
echo "== launcher log: $log"
