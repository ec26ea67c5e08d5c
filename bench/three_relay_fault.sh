#!/usr/bin/env bash
# The three-relay fault test for as long as one asks, on a throwaway PostgreSQL:
#   bench/three_relay_fault.sh [seconds]      PRESET=dev
# Three relays take signed transfers and registry joins while the primary is
# killed and restarted, one relay's PostgreSQL restarts, a relay is stopped and
# a dishonest relay sends forged input; it prints the answered and unanswered
# transfers and the time the relays took to converge after the load, and fails
# when they did not converge or a check failed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
secs=${1:-900}
preset=${PRESET:-dev}

scripts/bootstrap >/dev/null
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" --parallel "${JOBS:-2}" --target meshd_three_relay_fault_test meshd lattix >/dev/null

pgdir=$(scripts/pg start)
cleanup() { scripts/pg destroy "$pgdir" || true; }
trap cleanup EXIT INT TERM

MESHD_TEST_DATABASE_URL=$(scripts/pg url "$pgdir") MESHD_SOURCE_DIR="$root" MESHD_BUILD_DIR="$root/build/$preset" \
  MESHD_FAULT_TEST_SECONDS="$secs" "build/$preset/tests/soak/meshd_three_relay_fault_test"
