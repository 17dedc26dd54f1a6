#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need, skipping
# what is already installed. Safe to run again; needs root (or sudo) only when
# something is missing.
set -euo pipefail

packages=(
  # build tools
  cmake ninja-build pkg-config g++ clang libclang-rt-dev
  # libraries
  qt6-base-dev libssl-dev zlib1g-dev librust-blake3-dev libsqlite3-dev
  libcurl4-openssl-dev liblua5.3-dev lua5.3 nlohmann-json3-dev picojson-dev
  lua-cjson-dev lua-argparse libspdlog-dev fonts-inter
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth
  # test oracles
  b3sum coreutils gzip diffutils patch libc-bin openssl attr python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
