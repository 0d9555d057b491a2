#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when missing.
# Safe to run again: apt is touched only when something is absent.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  gcc-multilib g++-multilib          # 32-bit x86 layout check
  clang libclang-rt-14-dev           # libFuzzer and ThreadSanitizer runtime
  googletest libgtest-dev libbenchmark-dev
  libopencv-dev                      # reference implementations in tests and benchmarks
  libeigen3-dev                      # least squares in the numeric routines
  libminizip-dev zlib1g-dev          # zip archive helper
  libopenni2-dev                     # outside reader of our recordings (tests only)
  libusb-1.0-0-dev                   # USB transport
  umockdev libumockdev-dev           # emulated camera for the USB tests
  python3 python3-numpy python3-scipy python3-dev python3-pytest python3-matplotlib
  swig                               # the Python module _vezor (4.1)
  unzip zip
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
