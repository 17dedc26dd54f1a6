#!/usr/bin/env bash
# Saves pictures of every window (log viewer, login dialog, about window,
# download monitor, settings window) in the light and the dark theme, as a
# real X server (Xvfb) draws them.
#
#   tools/window-screenshots.sh [build dir] [output folder]
#
# Writes <window>-light.png and <window>-dark.png into the folder (default
# <build dir>/screenshots). Builds the user-interface tests that draw them
# first (a build folder made by tools/run.sh holds only the program).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=$(realpath -m "${2:-$build/screenshots}")
bash tools/install-deps.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if ! grep -q '^VESSIX_TESTS:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S . -B "$build" -DVESSIX_TESTS=ON >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target test_ui
mkdir -p "$out"
VX_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$build/tests/app/ui/test_ui" --gtest_filter=WindowScreenshots.*
ls "$out"/*.png
