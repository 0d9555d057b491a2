#!/usr/bin/env bash
# Runs the Python tests: run_pytest.sh PYTHON TESTDIR. pytest's exit code 5
# (no test collected) is a failure here: the suite must never vanish.
set -u
py=$1
dir=$2
"$py" -m pytest -q -p no:cacheprovider "$dir"
rc=$?
if [ $rc -eq 5 ]; then
  echo "run_pytest: no test was collected in $dir"
  exit 1
fi
exit $rc
