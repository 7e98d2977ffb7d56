#!/usr/bin/env bash
# Listing benchmark of our Kubernetes API client (not run by CI).
#
# Starts the Kubernetes API double with 10,000 generated pods beside its sample cluster, then
# lists every pod, parsed, with bench_list_pods (our client's list_all, pages of 500 as kubectl
# asks, and once more in one request) and with `kubectl get pods -A -o json` (output to
# /dev/null), each as a process of its own under /usr/bin/time. Prints the median wall time and
# peak resident memory of each over the runs, the requests each made, our ratios to kubectl and
# where our time went (the program's own phase timings, and curl fetching the same list unparsed
# in one request: the double's own share).
#
#   bench/list_pods.sh     # BENCH_BUILD_DIR (default build/) is configured RelWithDebInfo and
#                          # gets bench_list_pods; BENCH_PODS (10000) and BENCH_RUNS (5) override
#
# Target: under a third of kubectl's time and of its memory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build_dir="${BENCH_BUILD_DIR:-build}"
pods="${BENCH_PODS:-10000}"
runs="${BENCH_RUNS:-5}"

die() { echo "bench: $*" >&2; exit 1; }
command -v kubectl >/dev/null || die "kubectl is needed for the comparison"
[ -x /usr/bin/time ] || die "/usr/bin/time is needed (Debian package time)"

scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build_dir" bench_list_pods >/dev/null
ours="$build_dir/bench/bench_list_pods"
[ -x "$ours" ] || die "no $ours (is Google Benchmark installed? the bench directory is built only then)"

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-bench.XXXXXX")
kube_pid=""
cleanup() {
  trap - EXIT INT TERM
  exec 3>&- 2>/dev/null || true # the double ends when its standard input closes
  if [ -n "$kube_pid" ]; then
    kill "$kube_pid" 2>/dev/null || true
    wait "$kube_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the double ----
mkfifo "$work/kube.in"
node tests/doubles/kube_api/server.mjs --generate-pods "$pods" --dir "$work/kube" <"$work/kube.in" >"$work/kube.json" &
kube_pid=$!
exec 3>"$work/kube.in"
for _ in $(seq 300); do
  [ -s "$work/kube.json" ] && break
  kill -0 "$kube_pid" 2>/dev/null || die "the Kubernetes API double did not start"
  sleep 0.1
done
[ -s "$work/kube.json" ] || die "the Kubernetes API double did not start within 30 seconds"
field() { node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))[process.argv[2]])' "$work/kube.json" "$1"; }
kubeconfig=$(field kubeconfig)
server=$(field server)
ca=$(field ca)
client_cert=$(field clientCert)
client_key=$(field clientKey)

# Requests for pods the double has seen so far.
pod_requests() {
  curl -s --cacert "$ca" "$server/__double/requests" |
    node -e 'let t = ""; process.stdin.on("data", (c) => (t += c)).on("end", () =>
      console.log(JSON.parse(t).items.filter((r) => r.path === "/api/v1/pods").length))'
}

# One run under /usr/bin/time: prints "wall_ms maxrss_kb" and keeps the command's output in $work/$1.out.
measure() {
  local name=$1
  shift
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" ||
    { cat "$work/$name.err" >&2; die "$name failed"; }
  t1=$(date +%s%N)
  echo "$(((t1 - t0) / 1000000)) $(tail -n1 "$work/$name.time")"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

kubectl_cmd=(kubectl --kubeconfig "$kubeconfig" get pods -A -o json)
ours_cmd=("$ours" "$kubeconfig")
ours_one_cmd=("$ours" "$kubeconfig" --page-size 0)
# The bytes alone, unparsed: how much of every row is the double's own serving time.
curl_cmd=(curl -sf --cacert "$ca" --cert "$client_cert" --key "$client_key" -o /dev/null "$server/api/v1/pods")

# Both see the same pods.
"${kubectl_cmd[@]}" >"$work/kubectl.json"
expected=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).items.length)' "$work/kubectl.json")
got=$("${ours_cmd[@]}" | sed -E 's/.*pods=([0-9]+).*/\1/')
[ "$expected" = "$got" ] || die "kubectl lists $expected pods, bench_list_pods $got"

# The runs alternate so that both meet the same machine; the first round only warms up.
names=(kubectl ours ours_one curl)
for name in "${names[@]}"; do : >"$work/$name.runs"; done
for round in $(seq 0 "$runs"); do
  for name in "${names[@]}"; do
    case $name in
      kubectl) cmd=("${kubectl_cmd[@]}") ;;
      ours) cmd=("${ours_cmd[@]}") ;;
      ours_one) cmd=("${ours_one_cmd[@]}") ;;
      curl) cmd=("${curl_cmd[@]}") ;;
    esac
    before=$(pod_requests)
    result=$(measure "$name" "${cmd[@]}")
    after=$(pod_requests)
    if [ "$round" -gt 0 ]; then
      echo "$result $((after - before))" >>"$work/$name.runs"
      case $name in ours*) tail -n1 "$work/$name.out" >>"$work/$name.phases" ;; esac
    fi
  done
done

wall() { cut -d' ' -f1 "$work/$1.runs" | median; }
rss() { cut -d' ' -f2 "$work/$1.runs" | median; }
reqs() { cut -d' ' -f3 "$work/$1.runs" | median; }
phase() { sed -E "s/.*$2=([0-9.]+).*/\1/" "$work/$1.phases" | median; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo
echo "list every pod ($expected: $pods generated + the sample cluster's), median of $runs runs, $(nproc) cores, $(date -u +%Y-%m-%d)"
printf '%-40s %10s %14s %10s\n' "" "wall ms" "peak RSS MB" "requests"
for name in "${names[@]}"; do
  case $name in
    kubectl) label="kubectl get pods -A -o json" ;;
    ours) label="bench_list_pods (pages of 500)" ;;
    ours_one) label="bench_list_pods (one request)" ;;
    curl) label="curl, one request, bytes only" ;;
  esac
  printf '%-40s %10s %14s %10s\n' "$label" "$(wall "$name")" "$(mb "$(rss "$name")")" "$(reqs "$name")"
done
echo
for name in ours ours_one; do
  echo "$name / kubectl: time $(ratio "$(wall "$name")" "$(wall kubectl)"), memory $(ratio "$(rss "$name")" "$(rss kubectl)")" \
    "(target: under 0.33 each); phases: kubeconfig and client $(phase "$name" config_ms) ms," \
    "requests and parsing $(phase "$name" list_ms) ms, in main $(phase "$name" wall_ms) ms"
done
