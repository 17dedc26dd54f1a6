#!/usr/bin/env bash
# Saves pictures of every window (log viewer, login dialog, about window,
# download monitor, settings window) in the light and the dark theme, as a
# real X server (Xvfb) draws them.
#
#   tools/window-screenshots.sh [build dir] [output folder]
#
# Writes <window>-light.png and <window>-dark.png into the folder (default
# <build dir>/screenshots).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=$(realpath -m "${2:-$build/screenshots}")
mkdir -p "$out"
VX_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$build/tests/app/ui/test_ui" --gtest_filter=WindowScreenshots.*
ls "$out"/*.png
