#!/usr/bin/env bash
# The main job: installs what is missing, builds the library and the C
# example, and decodes a capture through the SDK as an application does:
# open, capture, decode calibrated distances, colour-map them, build a point
# cloud, write a colour image (PPM) and a PLY file.
#
#   scripts/main-job.sh [SOURCE]
#
# SOURCE is a recording ("file://PATH" or a path) or a camera
# ("usb://BUS:PORT[:ADDRESS]"). Without it, the sample captures (an EPC and
# an IMX570 recording of a known scene, written here by the scene
# synthesizer) are replayed, and the decoded distances and the planes of the
# point clouds are checked against the scene. Outputs go to $BUILD/main-job/.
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
echo "== building libvezor and the example in $BUILD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_WERROR=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target vezor vezor_depth vz_make_sample >"$BUILD/main-job-build.log" 2>&1 ||
  { tail -n 40 "$BUILD/main-job-build.log"; echo "main-job: the build failed"; exit 1; }
EXAMPLE=$BUILD/examples/vezor_depth
OUT=$BUILD/main-job
mkdir -p "$OUT"

# One run of the example in its own output folder, where a recording's
# calibration file is extracted: name, source, then the example's options.
decode() {
  local name=$1 src=$2
  shift 2
  mkdir -p "$OUT/$name"
  echo "== $name: $src"
  (cd "$OUT/$name" && "$EXAMPLE" "$src" -o . "$@")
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

echo "== writing the sample captures (EPC 320x240 and IMX570 640x480, about 20 MB) ..."
mkdir -p "$BUILD/sample"
"$BUILD/tests/vz_make_sample" "$BUILD/sample"
rc=0
made=()
while read -r file camera frames width height centre budget box box_within box_rms wall wall_within wall_rms; do
  case $file in '#'*|'') continue ;; esac
  echo "   scene of $file: a box on the floor, its face $box mm deep, in front of a wall $wall mm deep; $frames frames"
  # Until a chip driver is built, its cameras do not open.
  case $camera in EPC) stub=vz_epc_drv_placeholder.cpp ;; *) stub=vz_imx_drv_placeholder.cpp ;; esac
  if [ -e "src/drv/$stub" ]; then
    echo "   skipped: the $camera driver is not built in this tree yet"
    continue
  fi
  decode "$camera" "file://$BUILD/sample/$file" --expect "$centre" --within "$budget" \
    --centre-plane "$box,$box_within,$box_rms" --top-plane "$wall,$wall_within,$wall_rms" || rc=1
  made+=("$OUT/$camera/")
done <"$BUILD/sample/sample.txt"
if [ $rc -ne 0 ]; then
  echo "== FAILED: a sample did not decode to its known scene (logs in $OUT/*/vezor.log)"
  exit 1
fi
if [ ${#made[@]} -eq 0 ]; then
  echo "== done: no chip driver to decode the samples with"
else
  echo "== done: colour images (depth.ppm) and point clouds (cloud.ply) in ${made[*]}"
fi
