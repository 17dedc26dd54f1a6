#!/usr/bin/env bash
# Installs what is missing, builds Vessix and starts it. Arguments are passed on
# to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target vessix
exec build/app/host/vessix "$@"
