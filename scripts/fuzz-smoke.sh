#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for a few seconds
# (argument, default 5) starting from its committed corpus. Longer by hand:
#   scripts/fuzz-smoke.sh 600
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-5}
DIR=${FUZZ_BUILD:-$ROOT/build/fuzz} # the test command builds in build/test-fuzz
cmake -S "$ROOT" -B "$DIR" -DVZ_FUZZ=ON -DVZ_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_DEBUG_INFO=-g1 \
  -DVZ_WERROR=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
cmake --build "$DIR" -j "${JOBS:-$(nproc)}" > "$DIR/build.log" 2>&1 || { tail -n 40 "$DIR/build.log"; exit 1; }
ran=0
for h in "$ROOT"/fuzz/fuzz_*.cpp; do
  [ -e "$h" ] || continue
  name=$(basename "$h" .cpp)
  short=${name#fuzz_}
  work=$(mktemp -d)
  seeds=()
  [ -d "$ROOT/fuzz/corpus/$short" ] && seeds=("$ROOT/fuzz/corpus/$short")
  if ! "$DIR/fuzz/$name" -max_total_time="$SECS" -rss_limit_mb=2048 -artifact_prefix="$DIR/$short-" \
       "$work" "${seeds[@]}" > "$DIR/$short.log" 2>&1; then
    tail -n 40 "$DIR/$short.log"
    echo "fuzz: $name FAILED (log $DIR/$short.log)"
    rm -rf "$work"
    exit 1
  fi
  rm -rf "$work"
  echo "fuzz: $name $(grep -E '^#[0-9]+.*DONE' "$DIR/$short.log" | tail -n 1)"
  ran=$((ran + 1))
done
echo "fuzz: $ran harnesses, 0 failed"
