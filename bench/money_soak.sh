#!/usr/bin/env bash
# The money soak for as long as one asks, on a throwaway PostgreSQL:
#   bench/money_soak.sh [seconds] [clients] [wallets]     PRESET=dev SKIP=kind,kind/variant
# NO_BUILD=1 or BUILD_DIR=DIR: the prebuilt binaries as they are, nothing built (bench/bench_start.sh).
# It prints the operations per second and the result of the end checks, then
# the same for a third of the time on a legacy (uncertified) node; it fails
# when a check fails.
set -euo pipefail
secs=${1:-600}
clients=${2:-8}
wallets=${3:-300}
. "$(dirname "${BASH_SOURCE[0]}")/soak_start.sh" meshd_money_soak_test

MONEY_SOAK_SECONDS="$secs" MONEY_SOAK_CLIENTS="$clients" MONEY_SOAK_WALLETS="$wallets" \
  MONEY_SOAK_SKIP="${SKIP:-}" "$build/tests/soak/meshd_money_soak_test"
