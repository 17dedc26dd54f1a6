#!/usr/bin/env bash
# Saves a picture of the log viewer, filled with records from worker threads,
# as a real X server (Xvfb) draws it.
#
#   tools/logviewer-screenshot.sh [build dir] [picture.png]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=$(realpath -m "${2:-logviewer.png}")
VX_SCREENSHOT="$out" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$build/tests/app/ui/test_ui" --gtest_filter=LogViewerTest.RecordsFromWorkerThreadsArriveInOrder
echo "saved $out"
