#!/usr/bin/env bash
# The main job, end to end: installs what is missing, builds the library and
# replays recordings through it as devices: every recorded frame back in
# order and then the end of the file (paced and one frame per request), a
# rewind, and a capture recorded from a replay that replays the same. Until
# the chip drivers decode frames, this replay is what the library does from
# start to finish.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
BUILD=${BUILD:-build/release}

echo "== installing missing packages"
scripts/install-deps.sh
echo "== building libvezor and the replay test in $BUILD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target vezor core_replay_capture_test
echo "== replaying recorded captures through the library"
"$BUILD/tests/core_replay_capture_test"
echo "== done: $BUILD/src/libvezor.so replayed every recorded frame"
