#!/usr/bin/env bash
# Load benchmark of the engine's unary calls and of a followed log (not run by CI).
#
# Starts the maker's-API double and the engine with a temporary home, then drives BENCH_CALLS
# (default 100,000) GetUpdateStatus calls (an empty message; it needs no cluster) with h2load over
# HTTP/2 and over HTTP/1.1 (-c 10 -m 10). In the same run, alternating with the engine round by
# round (BENCH_ROUNDS, default 3; medians are shown), it measures the references with the same load:
# nghttpd serving a small file over TLS for HTTP/2, and nginx (Debian's nginx-light, started here on a
# free port with its own configuration and the same self-signed certificate) for HTTP/1.1.
# Prints calls per second, p50/p99 latency (from h2load's per-request log), CPU time per call of the
# server, the engine/reference ratios, the engine's resident memory idle and a second after each
# load, and the lines per second of a followed log (bench/follow_log.mjs) reaching an HTTP/2 client.
#
#   bench/grpc_load.sh            # BENCH_BUILD_DIR (default build/) holds the release engine;
#                                 # BENCH_ENGINE names an engine executable to use as it is
#
# Targets: HTTP/2 calls/s at least 0.8 of nghttpd's with p99 at most twice nghttpd's; HTTP/1.1
# calls/s at least 0.6 of nginx's; idle memory under 20 MB and, a second after each load, under
# idle + 2 MB; a followed log at 200,000 lines/s or more.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build_dir="${BENCH_BUILD_DIR:-build}"
calls="${BENCH_CALLS:-100000}"
rounds="${BENCH_ROUNDS:-3}"
load=(-n "$calls" -c 10 -m 10)

scripts/install-deps.sh
if [ -n "${BENCH_ENGINE:-}" ]; then
  engine_exe=$BENCH_ENGINE # an engine built elsewhere, as it is (for before/after comparisons)
else
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build_dir" tolvane-kubernetes >/dev/null
  engine_exe="$build_dir/tolvane-kubernetes"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-bench.XXXXXX")
maker_pid=""
engine_pid=""
ref_pid=""
nginx_pid=""
stop() {
  local pid=$1 sig=$2
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM
  stop "$ref_pid" TERM
  stop "$nginx_pid" QUIT
  stop "$engine_pid" INT
  exec 3>&- 2>/dev/null || true # the double also ends when its standard input closes
  stop "$maker_pid" TERM
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() { echo "bench: $*" >&2; exit 1; }
free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f MB", kb / 1024 }'; }
# CPU time (user + system, in clock ticks) of the given processes.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(sed -E 's/^.*\) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}
# A server's process and its children (nginx's workers).
tree() { echo "$1" $(pgrep -P "$1" 2>/dev/null || true); }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# One h2load run against the server whose process is $2: prints "req/s p50_ms p99_ms
# cpu_us_per_call" and leaves h2load's own report in $work/$name.out.
measure() {
  local name=$1 server=$2
  shift 2
  local before after
  before=$(cpu_ticks $(tree "$server"))
  h2load "${load[@]}" --log-file="$work/$name.log" "$@" >"$work/$name.out" 2>&1 ||
    { cat "$work/$name.out" >&2; die "h2load failed ($name)"; }
  after=$(cpu_ticks $(tree "$server"))
  grep -q "$calls succeeded, 0 failed, 0 errored" "$work/$name.out" ||
    { cat "$work/$name.out" >&2; die "not every request succeeded ($name)"; }
  grep -Eq "status codes: $calls 2xx" "$work/$name.out" ||
    { cat "$work/$name.out" >&2; die "not every answer was 2xx ($name)"; }
  local rps
  rps=$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) { v = $(i - 1); sub(/,$/, "", v); print v } }' \
    "$work/$name.out")
  # The log's third column is each request's duration in microseconds.
  cut -f3 "$work/$name.log" | sort -n >"$work/$name.sorted"
  local p50 p99 cpu
  p50=$(awk -v n="$(wc -l <"$work/$name.sorted")" 'NR == int(n * 0.50 + 0.999) { printf "%.2f", $1 / 1000 }' "$work/$name.sorted")
  p99=$(awk -v n="$(wc -l <"$work/$name.sorted")" 'NR == int(n * 0.99 + 0.999) { printf "%.2f", $1 / 1000 }' "$work/$name.sorted")
  cpu=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$calls" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }')
  echo "$rps $p50 $p99 $cpu"
}

# ---- the maker's-API double and the engine ----
mkfifo "$work/maker.in"
node tests/doubles/maker_api.mjs --demo --until-stdin-closes <"$work/maker.in" >"$work/maker.json" &
maker_pid=$!
exec 3>"$work/maker.in"
for _ in $(seq 100); do
  [ -s "$work/maker.json" ] && break
  kill -0 "$maker_pid" 2>/dev/null || die "the maker's-API double did not start"
  sleep 0.1
done
maker_port=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).port)' "$work/maker.json")

export TOLVANE_HOME="$work/home"
export TOLVANE_KUBERNETES_PORT=0
export TOLVANE_OAUTH_URL="http://127.0.0.1:$maker_port/authorize"
runtime="$TOLVANE_HOME/kubernetes/runtime"
"$engine_exe" serve --oauth=demo >"$work/engine.log" 2>&1 &
engine_pid=$!
for _ in $(seq 300); do
  [ -s "$runtime/appserver.endpoint" ] && [ -s "$runtime/handshake.token" ] && break
  kill -0 "$engine_pid" 2>/dev/null || { cat "$work/engine.log" >&2; die "the engine did not start"; }
  sleep 0.1
done
[ -s "$runtime/appserver.endpoint" ] || die "no appserver.endpoint after 30 seconds"
engine_port=$(sed -E 's#.*:([0-9]+)/?$#\1#' "$runtime/appserver.endpoint")
token=$(cat "$runtime/handshake.token")
url="https://127.0.0.1:$engine_port/tolvane.kubernetes.v1.Kubernetes/GetUpdateStatus"

# The body of a unary call: one gRPC frame (flag 0, length 0) holding an empty message.
printf '\x00\x00\x00\x00\x00' >"$work/empty.frame"
grpc=(-d "$work/empty.frame" -H "content-type: application/grpc-web+proto" -H "x-tolvane-local-token: $token")

# Wait until the engine answers over TLS (its certificate may come a moment after the endpoint file),
# and check that the call itself succeeds: grpc-status 0 in its headers or trailer frame.
ok=""
for _ in $(seq 150); do
  if curl -sk --http2 -i -o "$work/probe.bin" -X POST --data-binary @"$work/empty.frame" \
    -H "content-type: application/grpc-web+proto" -H "x-tolvane-local-token: $token" "$url" 2>/dev/null &&
    grep -aEiq $'grpc-status: ?0\r' "$work/probe.bin"; then
    ok=1
    break
  fi
  sleep 0.2
done
[ -n "$ok" ] || { cat "$work/engine.log" >&2; die "GetUpdateStatus did not answer with grpc-status 0"; }

sleep 1
rss_idle=$(rss_kb "$engine_pid")

# ---- the references: nghttpd (HTTP/2) and nginx (HTTP/1.1) serving a small file over TLS ----
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ref.key" -out "$work/ref.crt" -days 1 \
  -subj "/CN=127.0.0.1" >/dev/null 2>&1
mkdir "$work/htdocs"
printf 'tolvane\n' >"$work/htdocs/small.txt"
ref_port=$(free_port)
nghttpd --address=127.0.0.1 -d "$work/htdocs" "$ref_port" "$work/ref.key" "$work/ref.crt" >/dev/null 2>&1 &
ref_pid=$!
for _ in $(seq 50); do
  curl -sk --http2 -o /dev/null "https://127.0.0.1:$ref_port/small.txt" 2>/dev/null && break
  sleep 0.1
done

nginx_port=$(free_port)
mkdir "$work/nginx"
# Started by root, nginx's workers run as nobody: they need a way through to the file.
chmod go+x "$work"
chmod go+rx "$work/htdocs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log stderr error;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/ref.crt;
    ssl_certificate_key $work/ref.key;
    root $work/htdocs;
  }
}
CONF
nginx -e stderr -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx.log" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -sk --http1.1 -o /dev/null "https://127.0.0.1:$nginx_port/small.txt" 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx.log" >&2; die "nginx did not start"; }
  sleep 0.1
done

# ---- the runs: each reference and the engine side by side, round by round ----
rss_h2=0
rss_h1=0
for _ in $(seq "$rounds"); do
  measure ref-h2 "$ref_pid" "https://127.0.0.1:$ref_port/small.txt" >>"$work/ref-h2.rows"
  measure engine-h2 "$engine_pid" "${grpc[@]}" "$url" >>"$work/engine-h2.rows"
  sleep 1
  rss=$(rss_kb "$engine_pid")
  ((rss > rss_h2)) && rss_h2=$rss
  measure ref-h1 "$nginx_pid" --h1 "https://127.0.0.1:$nginx_port/small.txt" >>"$work/ref-h1.rows"
  measure engine-h1 "$engine_pid" --h1 "${grpc[@]}" "$url" >>"$work/engine-h1.rows"
  sleep 1
  rss=$(rss_kb "$engine_pid")
  ((rss > rss_h1)) && rss_h1=$rss
done
col() { cut -d' ' -f"$2" "$work/$1.rows" | median; }
row() {
  local label=$1 name=$2 ref=$3
  printf '%-36s %10s %8s %8s %12s %7s\n' "$label" "$(col "$name" 1)" "$(col "$name" 2)" "$(col "$name" 3)" \
    "$(col "$name" 4)" "$(ratio "$(col "$name" 1)" "$(col "$ref" 1)")"
}

# ---- a followed log, with an engine of its own ----
read -r log_lines log_seconds log_rate log_hwm < <(BENCH_ENGINE="$engine_exe" node bench/follow_log.mjs)

rss_after=$((rss_h2 > rss_h1 ? rss_h2 : rss_h1))
h2r=$(ratio "$(col engine-h2 1)" "$(col ref-h2 1)")
p99r=$(ratio "$(col engine-h2 3)" "$(col ref-h2 3)")
h1r=$(ratio "$(col engine-h1 1)" "$(col ref-h1 1)")
met() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = op == ">=" ? v >= t : v <= t; print ok ? "met" : "NOT met" }'; }

echo
echo "h2load ${load[*]}, median of $rounds rounds (each reference and the engine alternating), $(nproc) cores, $(date -u +%Y-%m-%d)"
printf '%-36s %10s %8s %8s %12s %7s\n' "" "calls/s" "p50 ms" "p99 ms" "CPU us/call" "ratio"
row "reference: nghttpd small file, h2" ref-h2 ref-h2
row "engine GetUpdateStatus, h2" engine-h2 ref-h2
row "reference: nginx small file, h1.1" ref-h1 ref-h1
row "engine GetUpdateStatus, HTTP/1.1" engine-h1 ref-h1
echo
echo "engine VmRSS: idle $(mb "$rss_idle"); a second after $calls h2 calls at most $(mb "$rss_h2"), after $calls HTTP/1.1 calls at most $(mb "$rss_h1")"
echo "followed log over HTTP/2: $log_lines lines in $log_seconds s = $log_rate lines/s (engine VmHWM $(mb "$log_hwm"))"
echo
echo "targets:"
printf '  %-40s %12s  %s\n' "h2 calls/s >= 0.80 of nghttpd's" "$h2r" "$(met "$h2r" ">=" 0.80)"
printf '  %-40s %12s  %s\n' "h2 p99 <= 2x nghttpd's" "$p99r" "$(met "$p99r" "<=" 2.00)"
printf '  %-40s %12s  %s\n' "HTTP/1.1 calls/s >= 0.60 of nginx's" "$h1r" "$(met "$h1r" ">=" 0.60)"
printf '  %-40s %12s  %s\n' "idle RSS < 20 MB" "$(mb "$rss_idle")" "$(met "$rss_idle" "<=" 20479)"
printf '  %-40s %12s  %s\n' "RSS a second after load < idle + 2 MB" "$(mb "$rss_after")" "$(met "$rss_after" "<=" "$((rss_idle + 2047))")"
printf '  %-40s %12s  %s\n' "followed log >= 200,000 lines/s" "$log_rate" "$(met "$log_rate" ">=" 200000)"
