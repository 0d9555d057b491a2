#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   0. the library alone in Release (-O3) with gcc and with clang, warnings as
#      errors: a new warning fails here within a minute or two;
#   1. optimised (-O2, SSE4.1 vector paths), with benchmarks built;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. ThreadSanitizer over the threaded tests (*_mt_test.cpp);
#   4. a short libFuzzer run of every harness (clang).
# Every build here treats warnings as errors (VZ_WERROR); a user's build of
# the same sources only shows them.
# Exits non-zero on the first failing step; prints each runner's closing line.
# Disk: objects carry line tables only (-g1), and a configuration that passed
# leaves only its logs behind, so the peak is one configuration's tree (about
# 2.3 GB, the sanitizer one). KEEP_BUILDS=1 keeps every tree.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
KEEP_BUILDS=${KEEP_BUILDS:-0}
FUZZ_SECONDS=${FUZZ_SECONDS:-5}
SUMMARY=$(mktemp)
trap 'rm -f "$SUMMARY"' EXIT

fail() { echo "FAILED: $*"; cat "$SUMMARY"; exit 1; }
prune() { # a passed configuration's tree, all but its logs
  [ "$KEEP_BUILDS" = 1 ] || find "$1" -mindepth 1 -maxdepth 1 ! -name '*.log' -exec rm -rf {} +
}

scripts/install-deps.sh || fail "installing dependencies"

# The library's objects (no tests), warnings as errors: the optimiser's flow
# analysis at -O3 finds what the -O2 and sanitizer builds below may not.
warn_check() { # name, cmake args...
  local name=$1; shift
  local dir="$ROOT/build/$name"
  local t0=$SECONDS
  echo "=== warnings as errors: $name"
  cmake -S "$ROOT" -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DVZ_WERROR=ON \
    -DVZ_BUILD_TESTS=OFF "$@" >/dev/null || fail "$name: configure"
  if ! cmake --build "$dir" -j "$JOBS" --target vezor > "$dir/build.log" 2>&1; then
    { grep -v '^\[ *[0-9]*%\]' "$dir/build.log" | grep -E -B12 -A4 ': error:|error: ld' ||
      tail -n 40 "$dir/build.log"; } | head -n 80
    fail "$name: build (log $dir/build.log)"
  fi
  echo "[$name] $((SECONDS - t0)) s to build the library" >> "$SUMMARY"
  prune "$dir"
}

run_config() { # name, cmake args...
  local name=$1; shift
  local dir="$ROOT/build/$name"
  local t0=$SECONDS
  echo "=== configuration: $name"
  cmake -S "$ROOT" -B "$dir" -G "Unix Makefiles" -DVZ_DEBUG_INFO=-g1 -DVZ_WERROR=ON "$@" >/dev/null ||
    fail "$name: configure"
  cmake --build "$dir" -j "$JOBS" > "$dir/build.log" 2>&1 || { tail -n 60 "$dir/build.log"; fail "$name: build"; }
  local out="$dir/ctest.log"
  (cd "$dir" && ctest -j "$JOBS" --output-on-failure --timeout 600) > "$out" 2>&1
  local rc=$?
  grep -E "tests passed|tests failed|Total Test time" "$out" | sed "s/^/[$name] /" >> "$SUMMARY"
  if [ $rc -ne 0 ]; then
    grep -E -A40 "The following tests FAILED|\*\*\*Failed|\*\*\*Exception" "$out" | tail -n 120
    fail "$name: tests"
  fi
  tail -n 3 "$out"
  echo "[$name] $((SECONDS - t0)) s to build and test" >> "$SUMMARY"
  prune "$dir"
}

warn_check warn-gcc -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
warn_check warn-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

run_config release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_BUILD_BENCH=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_config asan -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=address
run_config tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_SANITIZE=thread \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

t0=$SECONDS
scripts/fuzz-smoke.sh "$FUZZ_SECONDS" >> "$SUMMARY" 2>&1 || fail "fuzz smoke run"
echo "[fuzz] $((SECONDS - t0)) s to build and run" >> "$SUMMARY"
prune "$ROOT/build/fuzz"

echo "=== summary"
cat "$SUMMARY"
