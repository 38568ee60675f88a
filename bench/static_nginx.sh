# Sourced by the benchmarks that download: nginx serving a folder on 127.0.0.1 over plain http, and the
# work folder of a benchmark.
#
#   start_static_nginx PREFIX PORT ROOT PROBE_URL
#
# writes PREFIX/nginx.conf, starts nginx in the foreground of a background job (its pid in
# NGINX_PID, for the caller's clean-up) and waits until PROBE_URL answers; on failure prints nginx's
# error log and returns 1.
start_static_nginx() {
  local prefix=$1 port=$2 root=$3 probe=$4
  mkdir -p "$prefix/logs"
  cat >"$prefix/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $prefix/body; proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi; uwsgi_temp_path $prefix/uwsgi; scgi_temp_path $prefix/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
CONF
  /usr/sbin/nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" &
  NGINX_PID=$!
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$probe" && return 0
    sleep 0.05
  done
  curl -sf -o /dev/null "$probe" || { cat "$prefix/logs/error.log"; return 1; }
}

#   bench_work_folder NAME FOLDER KEEP
#
# sets WORK to FOLDER, or to a new folder /var/tmp/NAME.XXXXXX when FOLDER is empty, readable by
# nginx's workers (an unprivileged user when started as root; mktemp makes folders 0700), and on
# exit stops the nginx of NGINX_PID and removes WORK unless KEEP is 1.
bench_work_folder() {
  local name=$1
  WORK=$2
  BENCH_KEEP_WORK=${3:-0}
  if [[ -z "$WORK" ]]; then
    WORK=$(mktemp -d "/var/tmp/$name.XXXXXX")
  fi
  mkdir -p "$WORK"
  chmod 755 "$WORK"
  NGINX_PID=
  trap bench_work_cleanup EXIT
}

bench_work_cleanup() {
  if [[ -n "$NGINX_PID" ]]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  if [[ "$BENCH_KEEP_WORK" != 1 ]]; then rm -rf "$WORK"; fi
}
