#!/usr/bin/env bash
# Installs what is missing, builds Vessix and runs every test: first the release
# build, then the same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   tools/test.sh                 both builds
#   tools/test.sh --release       the release build only
#   tools/test.sh --sanitize      the sanitizer build only
#   VESSIX_TEST_LABEL=support tools/test.sh --release   one area only
#   VESSIX_TEST_LABEL="sys net" tools/test.sh            several areas
#
# Benchmarks are not built here (cmake -DVESSIX_BENCH=ON builds them). With a
# label only the test executables of that label are built.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-all}
case "$mode" in
  all|--all|--release|--sanitize) ;;
  *) echo "usage: tools/test.sh [--release | --sanitize]" >&2; exit 2 ;;
esac

bash tools/install-deps.sh
# No area of the program includes a header of an area above it.
python3 tools/check-layering.py
# The check itself fails an upward include in either form, on scratch trees.
python3 tools/check-layering_test.py

jobs=$(nproc)
labels=()
if [ -n "${VESSIX_TEST_LABEL:-}" ]; then
  read -r -a labels <<<"${VESSIX_TEST_LABEL//,/ }"
fi

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVESSIX_BENCH=OFF "$@" >/dev/null

  local targets=() label_args=()
  if [ ${#labels[@]} -gt 0 ]; then
    local label target regex=""
    for label in "${labels[@]}"; do
      target=$(sed -n "s/^${label}=//p" "$dir/test-targets.txt")
      if [ -z "$target" ]; then
        echo "tools/test.sh: no tests are labelled '$label'; the labels are:" \
             "$(sed 's/=.*//' "$dir/test-targets.txt" | tr '\n' ' ')" >&2
        exit 2
      fi
      targets+=(--target "$target")
      regex+="${regex:+|}${label}"
    done
    label_args=(-L "^(${regex})\$")
  fi

  cmake --build "$dir" -j "$jobs" "${targets[@]}"
  # The tests run under their own temporary directories; none needs the user's
  # home, registry store, tickets or trust file. A label that matches no test
  # is an error, not an empty success.
  # A test that hangs is ended after ten minutes and run once more, so that
  # one hang does not hold the run to CI's limit; a hang that comes back
  # fails the run.
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 600 \
    --repeat after-timeout:2 "${label_args[@]}"
}

# A compiler warning fails the build (VESSIX_WERROR).
release=(-DCMAKE_BUILD_TYPE=Release -DVESSIX_WERROR=ON)
# Under the sanitizers each test executable runs as four shards rather than one
# process per test: an instrumented process takes half a second to start.
sanitize=(-DCMAKE_BUILD_TYPE=Release -DVESSIX_SANITIZE=ON -DVESSIX_TEST_SHARDS=4 -DVESSIX_WERROR=ON)

case "$mode" in
  all|--all)
    run_build build "${release[@]}"
    run_build build-asan "${sanitize[@]}"
    ;;
  --release) run_build build "${release[@]}" ;;
  --sanitize) run_build build-asan "${sanitize[@]}" ;;
esac
