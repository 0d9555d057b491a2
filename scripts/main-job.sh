#!/usr/bin/env bash
# The main job: installs what is missing, builds the library, the C example
# and the Python module, and decodes a capture through the SDK as an
# application does: open, capture, decode calibrated distances, colour-map
# them, build a point cloud, write a colour image (PPM) and a PLY file.
#
#   scripts/main-job.sh [SOURCE]
#
# SOURCE is a recording ("file://PATH" or a path) or a camera
# ("usb://BUS:PORT[:ADDRESS]"). Without it, the sample captures (an EPC and
# an IMX570 recording of a known scene, written here by the scene
# synthesizer) are replayed, and the decoded distances and the planes of the
# point clouds are checked against the scene; last, the Python example
# decodes both samples too and must print the same figures as the C one.
# Outputs go to $BUILD/main-job/. The test command (scripts/test.sh) builds in
# trees of its own and never touches this one.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
BUILD=${BUILD:-build/release}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
if [ $# -gt 1 ]; then
  echo "usage: scripts/main-job.sh [file://RECORDING | RECORDING | usb://BUS:PORT[:ADDRESS]]" >&2
  exit 2
fi

echo "== installing missing packages"
scripts/install-deps.sh
echo "== configuring $BUILD"
mkdir -p "$BUILD"
BUILD_LOG=$BUILD/main-job-build.log
: >"$BUILD_LOG"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_WERROR=OFF >>"$BUILD_LOG" 2>&1 ||
  { tail -n 40 "$BUILD_LOG"; echo "main-job: configuring failed (log $BUILD_LOG)"; exit 1; }

# One target at a time, each with a line of its own and the build's
# percentage at every tenth of the way; everything else goes to the log.
build() { # target, what it is
  echo "== building $2 ($1)"
  local line next=0 pct rc=0
  cmake --build "$BUILD" -j "$JOBS" --target "$1" 2>&1 | tee -a "$BUILD_LOG" |
    while IFS= read -r line; do
      [[ $line =~ ^\[\ *([0-9]+)%\]\ (.*) ]] || continue
      pct=${BASH_REMATCH[1]}
      if [ "$pct" -ge "$next" ]; then
        printf '   [%3d%%] %s\n' "$pct" "${BASH_REMATCH[2]}"
        next=$((pct / 10 * 10 + 10))
      fi
    done || rc=$?
  [ $rc -eq 0 ] ||
    { tail -n 40 "$BUILD_LOG"; echo "main-job: building $1 failed (log $BUILD_LOG)"; exit 1; }
}
build vezor "the library libvezor.so"
build vezor_depth "the C example"
build _vezor "the Python module"
EXAMPLE=$BUILD/examples/vezor_depth
OUT=$BUILD/main-job
mkdir -p "$OUT"

# One run of the C example into its own output folder, which is also where
# a recording's calibration file is extracted: name, source, then the
# example's options. Its output is kept in the folder's output.txt.
decode() {
  local name=$1 src=$2
  shift 2
  mkdir -p "$OUT/$name"
  echo "== $name: $src"
  "$EXAMPLE" "$src" -o "$OUT/$name" "$@" </dev/null | tee "$OUT/$name/output.txt"
}

if [ $# -eq 1 ]; then
  src=$1
  case $src in
    usb://*) ;;
    file://*) p=${src#file://}; case $p in /*) ;; *) src=file://$ROOT/$p ;; esac ;;
    *://*) ;; # the example says what it does not support
    /*) ;;
    *) src=$ROOT/$src ;;
  esac
  rc=0
  decode given "$src" || rc=$?
  [ $rc -eq 0 ] && echo "== done: images and point cloud in $OUT/given/"
  exit $rc
fi

build vz_make_sample "the sample generator"
echo "== writing the sample captures (EPC 320x240 and IMX570 640x480, about 20 MB) ..."
mkdir -p "$BUILD/sample"
"$BUILD/tests/vz_make_sample" "$BUILD/sample"

# Calls "$1 CAMERA SOURCE OPTIONS..." for each sample whose chip driver is
# built, with the options that check it against its scene.
each_sample() {
  local fn=$1 file camera frames width height centre budget box box_within box_rms wall wall_within wall_rms
  while read -r file camera frames width height centre budget box box_within box_rms wall wall_within wall_rms; do
    case $file in '#'*|'') continue ;; esac
    # Until a chip driver is built, its cameras do not open.
    case $camera in EPC) stub=vz_epc_drv_placeholder.cpp ;; *) stub=vz_imx_drv_placeholder.cpp ;; esac
    if [ -e "src/drv/$stub" ]; then
      [ "$fn" = c_sample ] && echo "   $camera skipped: its chip driver is not built in this tree yet"
      continue
    fi
    [ "$fn" = c_sample ] &&
      echo "   scene of $file: a box on the floor, its face $box mm deep, in front of a wall $wall mm deep; $frames frames"
    "$fn" "$camera" "file://$BUILD/sample/$file" --expect "$centre" --within "$budget" \
      --centre-plane "$box,$box_within,$box_rms" --top-plane "$wall,$wall_within,$wall_rms"
  done <"$BUILD/sample/sample.txt"
}

rc=0
made=()
c_sample() {
  decode "$@" || rc=1
  made+=("$1")
}
each_sample c_sample
if [ $rc -ne 0 ]; then
  echo "== FAILED: a sample did not decode to its known scene (logs: $(printf "$OUT/%s/vezor.log " "${made[@]}"))"
  exit 1
fi
if [ ${#made[@]} -eq 0 ]; then
  echo "== done: no chip driver to decode the samples with"
  exit 0
fi

# Last, the Python example on the same samples: the same figures as the C
# example's, line for line, but for the lines naming the files it wrote.
figures() { grep -v -e '^colour image:' -e '^point cloud:' "$1"; }
py_sample() {
  local name=$1 dir=$OUT/$1/python
  mkdir -p "$dir"
  if ! PYTHONPATH=$BUILD/python /usr/bin/python3 examples/vezor_depth.py "${@:2}" -o "$dir" \
       </dev/null >"$dir/output.txt" 2>&1; then
    cat "$dir/output.txt"
    echo "   $name: the Python example failed (output $dir/output.txt, log $dir/vezor.log)"
    rc=1
  elif ! diff <(figures "$OUT/$name/output.txt") <(figures "$dir/output.txt") >"$dir/figures.diff"; then
    sed 's/^/   /' "$dir/figures.diff"
    echo "   $name: the Python example's figures differ from the C example's (< C, > Python)"
    rc=1
  else
    echo "   $name: $(figures "$dir/output.txt" | wc -l) lines of figures, the same as the C example's"
  fi
}
echo "== the Python example on the same samples (PYTHONPATH=$BUILD/python)"
each_sample py_sample
if [ $rc -ne 0 ]; then
  echo "== FAILED: the Python example does not print what the C example does"
  exit 1
fi
echo "== done: colour images (depth.ppm) and point clouds (cloud.ply) in $(printf "$OUT/%s/ " "${made[@]}")"
echo "   the Python example's (depth.png, cloud.ply) in $(printf "$OUT/%s/python/ " "${made[@]}")"
