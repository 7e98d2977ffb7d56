#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, then the
# test tools from npm. Safe to run again: it only installs what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libnghttp2-dev zlib1g-dev libyaml-cpp-dev
  libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  nodejs npm
  openssl ca-certificates
  nghttp2-client nghttp2-server nginx-light linux-perf
  chromium libnss3-tools
)

missing=()
for p in "${packages[@]}"; do
  # nodejs/npm may come from another repository; a working binary is enough.
  case "$p" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f "$here/tests/package-lock.json" ]; then
  stamp="$here/tests/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/tests/package-lock.json" "$stamp"; then
    (cd "$here/tests" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/tests/package-lock.json" "$stamp"
  fi
fi
