#!/usr/bin/env bash
# The engine on a ready local demo: installs what the build needs, builds the engine, starts a
# local stand-in of the maker's API (which accepts any one-time key), a Kubernetes API double
# with a small sample cluster (three nodes) and the engine with a temporary home and that
# cluster in its kubeconfig, shows a small gRPC-Web client calling it, then leaves the engine
# serving until Ctrl-C.
#
# The port is 50054, or TOLVANE_KUBERNETES_PORT when set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tolvane-kubernetes

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-demo.XXXXXX")
maker_pid=""
kube_pid=""
engine_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$engine_pid" ] && kill -0 "$engine_pid" 2>/dev/null; then
    kill -INT "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" 2>/dev/null || true
  fi
  exec 3>&- 2>/dev/null || true # the cluster double also ends when its standard input closes
  for pid in "$kube_pid" "$maker_pid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
  echo "demo: stopped; the temporary home is removed"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The maker's API stand-in prints {"port": N} once it listens.
node tests/doubles/maker_api.mjs --demo >"$work/maker.json" &
maker_pid=$!
for _ in $(seq 100); do
  [ -s "$work/maker.json" ] && break
  kill -0 "$maker_pid" 2>/dev/null || { echo "demo: the maker's API stand-in did not start" >&2; exit 1; }
  sleep 0.1
done
maker_port=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).port)' "$work/maker.json")

# The Kubernetes API double prints one JSON line (port, server, kubeconfig, ...) once it listens,
# and ends when its standard input closes: this script holds that input open on descriptor 3.
mkfifo "$work/kube.in"
node tests/doubles/kube_api/server.mjs --dir "$work/kube" <"$work/kube.in" >"$work/kube.json" &
kube_pid=$!
exec 3>"$work/kube.in"
for _ in $(seq 300); do
  [ -s "$work/kube.json" ] && break
  kill -0 "$kube_pid" 2>/dev/null || { echo "demo: the Kubernetes API double did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/kube.json" ] || { echo "demo: the Kubernetes API double did not start within 30 seconds" >&2; exit 1; }
kube_field() { node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))[process.argv[2]])' "$work/kube.json" "$1"; }

export TOLVANE_HOME="$work/home"
export TOLVANE_KUBERNETES_PORT="${TOLVANE_KUBERNETES_PORT:-50054}"
export TOLVANE_OAUTH_URL="http://127.0.0.1:$maker_port/authorize"
export KUBECONFIG="$(kube_field kubeconfig)"
runtime="$TOLVANE_HOME/kubernetes/runtime"

# Descriptor 3 stays with this script alone, so that the double ends with it.
build/tolvane-kubernetes serve --oauth=demo-one-time-key 3>&- &
engine_pid=$!
for _ in $(seq 300); do
  [ -s "$runtime/appserver.endpoint" ] && break
  if ! kill -0 "$engine_pid" 2>/dev/null; then
    wait "$engine_pid" || true
    engine_pid=""
    echo "demo: the engine did not start (see its lines above)" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$runtime/appserver.endpoint" ] || { echo "demo: no appserver.endpoint after 30 seconds" >&2; exit 1; }

node tests/e2e/demo-client.mjs "$runtime" 3>&-

echo
echo "demo: the engine serves on $(cat "$runtime/appserver.endpoint") (127.0.0.1:$TOLVANE_KUBERNETES_PORT)"
echo "demo: handshake token file: $runtime/handshake.token"
echo "demo: its kubeconfig (KUBECONFIG): $KUBECONFIG, the sample cluster at $(kube_field server)"
echo "demo: Ctrl-C to stop"
wait "$engine_pid" || true
engine_pid=""
echo "demo: the engine has stopped"
