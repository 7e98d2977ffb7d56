#!/usr/bin/env bash
# Load benchmark of the engine's unary calls (not run by CI).
#
# Starts the maker's-API double and the engine with a temporary home, then drives 100,000
# GetUpdateStatus calls (an empty message; it needs no cluster) with h2load over HTTP/2 and
# HTTP/1.1. In the same run it measures nghttpd serving a small file over TLS with the same load,
# as this machine's reference. Prints calls per second, p50/p99 latency (from h2load's per-request
# log), the engine/reference ratio and the engine's resident memory idle and after each 100,000 calls.
#
#   bench/grpc_load.sh            # BENCH_BUILD_DIR (default build/) holds the release engine
#
# Target: at least half the reference's calls per second, idle memory under 20 MB, and no growth
# after the calls.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build_dir="${BENCH_BUILD_DIR:-build}"
calls="${BENCH_CALLS:-100000}"
load=(-n "$calls" -c 10 -m 10)

scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build_dir" tolvane-kubernetes >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-bench.XXXXXX")
maker_pid=""
engine_pid=""
ref_pid=""
stop() {
  local pid=$1 sig=$2
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM
  stop "$ref_pid" TERM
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

# One h2load run: prints "req/s p50_ms p99_ms" and leaves h2load's own report in $work/$name.out.
measure() {
  local name=$1
  shift
  h2load "${load[@]}" --log-file="$work/$name.log" "$@" >"$work/$name.out" 2>&1 ||
    { cat "$work/$name.out" >&2; die "h2load failed ($name)"; }
  grep -q "$calls succeeded, 0 failed, 0 errored" "$work/$name.out" ||
    { cat "$work/$name.out" >&2; die "not every request succeeded ($name)"; }
  grep -Eq "status codes: $calls 2xx" "$work/$name.out" ||
    { cat "$work/$name.out" >&2; die "not every answer was 2xx ($name)"; }
  local rps
  rps=$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) { v = $(i - 1); sub(/,$/, "", v); print v } }' \
    "$work/$name.out")
  # The log's third column is each request's duration in microseconds.
  cut -f3 "$work/$name.log" | sort -n >"$work/$name.sorted"
  local p50 p99
  p50=$(awk -v n="$(wc -l <"$work/$name.sorted")" 'NR == int(n * 0.50 + 0.999) { printf "%.2f", $1 / 1000 }' "$work/$name.sorted")
  p99=$(awk -v n="$(wc -l <"$work/$name.sorted")" 'NR == int(n * 0.99 + 0.999) { printf "%.2f", $1 / 1000 }' "$work/$name.sorted")
  echo "$rps $p50 $p99"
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
"$build_dir/tolvane-kubernetes" serve --oauth=demo >"$work/engine.log" 2>&1 &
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

# ---- the reference: nghttpd serving a small file over TLS ----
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

# ---- the runs ----
read -r ref_rps ref_p50 ref_p99 < <(measure ref-h2 "https://127.0.0.1:$ref_port/small.txt")
read -r h2_rps h2_p50 h2_p99 < <(measure engine-h2 "${grpc[@]}" "$url")
sleep 1
rss_h2=$(rss_kb "$engine_pid")
read -r h1_rps h1_p50 h1_p99 < <(measure engine-h1 --h1 "${grpc[@]}" "$url")
sleep 1
rss_h1=$(rss_kb "$engine_pid")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "h2load ${load[*]}, $(nproc) cores, $(date -u +%Y-%m-%d)"
printf '%-34s %12s %9s %9s %8s\n' "" "calls/s" "p50 ms" "p99 ms" "ratio"
printf '%-34s %12s %9s %9s %8s\n' "reference: nghttpd small file, h2" "$ref_rps" "$ref_p50" "$ref_p99" "1.00"
printf '%-34s %12s %9s %9s %8s\n' "engine GetUpdateStatus, h2" "$h2_rps" "$h2_p50" "$h2_p99" "$(ratio "$h2_rps" "$ref_rps")"
printf '%-34s %12s %9s %9s %8s\n' "engine GetUpdateStatus, HTTP/1.1" "$h1_rps" "$h1_p50" "$h1_p99" "$(ratio "$h1_rps" "$ref_rps")"
echo
echo "engine VmRSS: idle $(mb "$rss_idle"), after $calls h2 calls $(mb "$rss_h2"), after $calls more HTTP/1.1 calls $(mb "$rss_h1")"
echo
echo "target: ratio >= 0.50 (h2: $(ratio "$h2_rps" "$ref_rps")), idle < 20 MB ($(mb "$rss_idle")), no growth after the calls"
