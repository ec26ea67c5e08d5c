#!/usr/bin/env bash
# The three-relay fault test for as long as one asks, on a throwaway PostgreSQL:
#   bench/three_relay_fault.sh [seconds]      PRESET=dev
# Three relays take signed transfers, registry joins and governance casts while
# the primary is killed and restarted, one relay's PostgreSQL restarts, a relay
# is stopped and a dishonest relay sends forged input; it prints the answered
# and unanswered transfers and the time the relays took to converge after the
# load, and fails when they did not converge or a check failed.
# MESHD_FAULT_TEST_LOG_DIR=DIR keeps each relay's log in DIR.
# NO_BUILD=1 runs the test binary and the meshd of build/$PRESET as they are,
# configuring and building nothing, so an older meshd copied over
# build/$PRESET/cmd/meshd/meshd for an A/B is the one that runs; BUILD_DIR=DIR
# runs those of another build dir (the test starts the meshd of that same
# dir, printed at the start). A missing binary stops it before anything starts.
set -euo pipefail
secs=${1:-900}
. "$(dirname "${BASH_SOURCE[0]}")/soak_start.sh" meshd_three_relay_fault_test

MESHD_FAULT_TEST_SECONDS="$secs" "$build/tests/soak/meshd_three_relay_fault_test"
