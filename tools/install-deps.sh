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
  libcurl4-openssl-dev liblua5.3-dev lua5.3 nlohmann-json3-dev
  lua-cjson-dev lua-argparse libspdlog-dev fonts-inter
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth
  # test oracles
  b3sum coreutils gzip diffutils patch libc-bin openssl attr python3
  # tools/gencharsets.py reads glibc's charmaps
  locales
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

# sudo resets the environment, so the settings go through env on its command line.
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "tools/install-deps.sh: these Debian packages are missing: ${missing[*]}" >&2
    echo "Installing them needs root, and sudo is not available: run this script as root," >&2
    echo "or install them with: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo "${as_root[@]}")
fi

echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
