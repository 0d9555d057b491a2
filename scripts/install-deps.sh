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
  valgrind                           # instruction counts in the Python tests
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

# Another package manager run (often one started at boot) may hold the
# package locks for a minute or two: wait for it, up to LOCK_WAIT seconds,
# instead of failing at once. apt waits itself too (DPkg::Lock::Timeout), for
# a run that takes a lock between our look and apt's.
LOCK_WAIT=${LOCK_WAIT:-300}
APT_LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock)

# The process holding one of the package locks (from /proc/locks, readable
# without root), or nothing.
lock_holder() {
  local f ino
  for f in "${APT_LOCKS[@]}"; do
    [ -e "$f" ] || continue
    ino=$(stat -c %i "$f") || continue
    awk -v ino="$ino" '{ o = ($2 == "->") ? 1 : 0; n = split($(6 + o), a, ":");
                         if (a[n] == ino) { print $(5 + o); exit } }' /proc/locks
  done | head -n 1
}

wait_for_lock() {
  local pid waited=0
  pid=$(lock_holder)
  [ -n "$pid" ] || return 0
  echo "install-deps: waiting for another package manager (pid $pid) to release the package lock (up to ${LOCK_WAIT} s)"
  while [ -n "$(lock_holder)" ] && [ "$waited" -lt "$LOCK_WAIT" ]; do
    sleep 2
    waited=$((waited + 2))
  done
}

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
APT_WAIT=(-o "DPkg::Lock::Timeout=$LOCK_WAIT")
wait_for_lock
$SUDO apt-get "${APT_WAIT[@]}" update -qq
wait_for_lock
DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${APT_WAIT[@]}" install -y -qq --no-install-recommends "${missing[@]}"
