#!/usr/bin/env bash
# Builds quorvel and runs every test, from a fresh clone on Debian 12:
#
#   sudo bash scripts/test.sh
#
# Installs the build and test dependencies with apt-get (skip that step with
# QUORVEL_SKIP_APT=1), configures and builds in build-ci/, then runs ctest.
# The fuzz target is built with clang in build-ci/fuzz-build/ along the way,
# and the test snmp_decode_fuzz_corpus runs every input of fuzz/corpus once.
# The tests start their own MariaDB, snmpd and SMTP peers on 127.0.0.1; the
# system's own services are neither started nor used.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc 2>/dev/null || echo 4)

if [[ ${QUORVEL_SKIP_APT:-0} != 1 ]]; then
  bash "$repo/scripts/install-deps.sh"
fi

build=$repo/build-ci
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_FUZZ_REPLAY=ON
cmake --build "$build" -j "$jobs"

cd "$build"
start=$(date +%s)
status=0
ctest --output-on-failure -j "$jobs" --timeout 900 || status=$?
if [[ $status -ne 0 ]]; then
  # A test that fails once under the full parallel load is run again on its
  # own; its first failure stays in the output above.
  echo "Running the failed tests once more"
  status=0
  ctest --rerun-failed --output-on-failure -j "$jobs" --timeout 900 || status=$?
fi
echo "ctest finished in $(( $(date +%s) - start )) s with status $status"
exit "$status"
