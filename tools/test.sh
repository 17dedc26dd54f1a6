#!/usr/bin/env bash
# Installs what is missing, builds Vessix and runs every test: first the release
# build, then the same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   tools/test.sh                 both builds
#   tools/test.sh --release       the release build only
#   tools/test.sh --sanitize      the sanitizer build only
#   VESSIX_TEST_LABEL=support tools/test.sh --release   one area only
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-all}
bash tools/install-deps.sh

jobs=$(nproc)
label_args=()
if [ -n "${VESSIX_TEST_LABEL:-}" ]; then label_args=(-L "$VESSIX_TEST_LABEL"); fi

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # The tests run under their own temporary directories; none needs the user's
  # home, registry store, tickets or trust file.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${label_args[@]}"
}

case "$mode" in
  all|--all)
    run_build build -DCMAKE_BUILD_TYPE=Release
    run_build build-asan -DCMAKE_BUILD_TYPE=Release -DVESSIX_SANITIZE=ON -DVESSIX_BENCH=OFF
    ;;
  --release) run_build build -DCMAKE_BUILD_TYPE=Release ;;
  --sanitize) run_build build-asan -DCMAKE_BUILD_TYPE=Release -DVESSIX_SANITIZE=ON -DVESSIX_BENCH=OFF ;;
  *) echo "usage: tools/test.sh [--release | --sanitize]" >&2; exit 2 ;;
esac
