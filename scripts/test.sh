#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   0. in Release (-O3), with gcc and with clang, warnings as errors: the
#      library, the Python module, the C example, and with gcc the fuzz seed
#      tool; then clang's front end over every other unit of a plain build
#      (tests, tools), so that with 1 each target is compiled by both
#      compilers; a new warning fails within a few minutes;
#   1. optimised (-O2, SSE4.1 vector paths, gcc), every target of a plain
#      build and the benchmarks;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer (gcc);
#   3. ThreadSanitizer over the threaded tests (*_mt_test.cpp, clang);
#   4. a short libFuzzer run of every harness (clang).
# Every build here treats warnings as errors (VZ_WERROR), in every target;
# a user's build of the same sources only shows them.
# Everything is built under build/test-<configuration>/; the main job's
# build/release/ is never touched.
# Exits non-zero on the first failing step; prints each runner's closing line.
# Disk: objects carry line tables only (-g1), and a configuration that passed
# leaves only its logs behind, so the peak is one configuration's tree (the
# sanitizer one). KEEP_BUILDS=1 keeps every tree.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
KEEP_BUILDS=${KEEP_BUILDS:-0}
FUZZ_SECONDS=${FUZZ_SECONDS:-5}
SUMMARY=$(mktemp)
trap 'rm -f "$SUMMARY"' EXIT

fail() { echo "FAILED: $*"; cat "$SUMMARY"; exit 1; }
prune() { # a passed configuration's tree under build/test-*, all but its logs
  case $1 in "$ROOT"/build/test-*) ;; *) fail "prune: $1 is not a test tree" ;; esac
  [ "$KEEP_BUILDS" = 1 ] || find "$1" -mindepth 1 -maxdepth 1 ! -name '*.log' -exec rm -rf {} +
}

scripts/install-deps.sh || fail "installing dependencies"

# What a user builds, in Release, warnings as errors: the optimiser's flow
# analysis at -O3 finds what the -O2 and sanitizer builds below may not.
warn_check() { # name, "targets", cmake args...
  local name=$1 targets=$2; shift 2
  local dir="$ROOT/build/test-$name"
  local t0=$SECONDS
  echo "=== warnings as errors: $name ($targets)"
  cmake -S "$ROOT" -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DVZ_WERROR=ON \
    "$@" >/dev/null || fail "$name: configure"
  # shellcheck disable=SC2086 # the targets are words
  if ! cmake --build "$dir" -j "$JOBS" --target $targets > "$dir/build.log" 2>&1; then
    { grep -v '^\[ *[0-9]*%\]' "$dir/build.log" | grep -E -B12 -A4 ': error:|error: ld' ||
      tail -n 40 "$dir/build.log"; } | head -n 80
    fail "$name: build (log $dir/build.log)"
  fi
  echo "[$name] $((SECONDS - t0)) s to build $targets" >> "$SUMMARY"
  prune "$dir"
}

run_config() { # name, cmake args...
  local name=$1; shift
  local dir="$ROOT/build/test-$name"
  local t0=$SECONDS
  echo "=== configuration: $name"
  cmake -S "$ROOT" -B "$dir" -G "Unix Makefiles" -DVZ_DEBUG_INFO=-g1 -DVZ_WERROR=ON "$@" >/dev/null ||
    fail "$name: configure"
  cmake --build "$dir" -j "$JOBS" > "$dir/build.log" 2>&1 ||
    { { grep -E -B12 -A4 ': error:|error: ld' "$dir/build.log" || tail -n 60 "$dir/build.log"; } | head -n 80
      fail "$name: build (log $dir/build.log)"; }
  local out="$dir/ctest.log"
  (cd "$dir" && ctest -j "$JOBS" --output-on-failure --timeout 600) > "$out" 2>&1
  local rc=$?
  grep -E "tests passed|tests failed|Total Test time" "$out" | sed "s/^/[$name] /" >> "$SUMMARY"
  if [ $rc -ne 0 ]; then
    grep -E -A40 "The following tests FAILED|\*\*\*Failed|\*\*\*Exception" "$out" | tail -n 120
    fail "$name: tests (log $out)"
  fi
  tail -n 3 "$out"
  echo "[$name] $((SECONDS - t0)) s to build and test" >> "$SUMMARY"
  prune "$dir"
}

# The seed tool is built with the test tree's builders, which gcc's -O3
# inlining has found reports in; clang's reports come from its front end,
# which the clang stage then runs over every unit of the tree.
warn_check warn-gcc "vezor _vezor vezor_depth vz_fuzz_seeds" -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
KEEP_BUILDS=1 warn_check warn-clang "vezor _vezor vezor_depth" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
t0=$SECONDS
echo "=== warnings as errors: clang front end over every unit"
python3 scripts/clang-syntax-check.py "$ROOT/build/test-warn-clang" "$JOBS" \
  > "$ROOT/build/test-warn-clang/syntax.log" 2>&1 ||
  { head -n 80 "$ROOT/build/test-warn-clang/syntax.log"
    fail "warn-clang: front end (log $ROOT/build/test-warn-clang/syntax.log)"; }
tail -n 1 "$ROOT/build/test-warn-clang/syntax.log" | sed 's/^/[warn-clang] /' >> "$SUMMARY"
echo "[warn-clang] $((SECONDS - t0)) s for the front end over every unit" >> "$SUMMARY"
prune "$ROOT/build/test-warn-clang"

run_config release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_BUILD_BENCH=ON \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_config asan -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=address \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
run_config tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_SANITIZE=thread \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

t0=$SECONDS
FUZZ_BUILD="$ROOT/build/test-fuzz" scripts/fuzz-smoke.sh "$FUZZ_SECONDS" >> "$SUMMARY" 2>&1 ||
  fail "fuzz smoke run"
echo "[fuzz] $((SECONDS - t0)) s to build and run" >> "$SUMMARY"
prune "$ROOT/build/test-fuzz"

echo "[total] $SECONDS s, JOBS=$JOBS" >> "$SUMMARY"
echo "=== summary"
cat "$SUMMARY"
