#!/usr/bin/env bash
# One direct ledger transfer over 10 thousand and 1 million history rows, with
# the old full-history aggregate beside it, on a throwaway PostgreSQL.
#   bench/ledger_transfer.sh [benchmark arguments...]
# NO_BUILD=1 or BUILD_DIR=DIR: the prebuilt binaries as they are, nothing built (bench/bench_start.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
preset=${PRESET:-release}

. "$root/bench/bench_start.sh" ledger_transfer_bench
MESHD_TEST_DATABASE_URL=$(scripts/pg url "$pgdir") MESHD_SOURCE_DIR="$root" \
  "$build/bench/ledger_transfer_bench" "$@"
