#!/usr/bin/env bash
# One UTC day of ZK billing (100 thousand block-day charges over 10 thousand
# coupons by default, one short transaction per charge), beside pgbench's
# tpcb-like run with one client on the same throwaway PostgreSQL, and the ratio.
#   bench/zk_daily_billing.sh [coupons] [blocks per coupon]     PRESET=release SCALE=10 SECS=20
# NO_BUILD=1 or BUILD_DIR=DIR: the prebuilt binaries as they are, nothing built (bench/bench_start.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
coupons=${1:-10000}
blocks=${2:-10}
preset=${PRESET:-release}
scale=${SCALE:-10}
secs=${SECS:-20}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

. "$root/bench/bench_start.sh" zk_daily_billing_bench

psql_cmd() { "$PGBIN/psql" -q -h 127.0.0.1 -p "$port" -U postgres "$@"; }
psql_cmd -d postgres -c "CREATE DATABASE pgbench_tpcb" >/dev/null
"$PGBIN/pgbench" -q -i -s "$scale" -h 127.0.0.1 -p "$port" -U postgres pgbench_tpcb >/dev/null 2>&1

# The billing runs one transaction at a time, so pgbench runs one client too.
tps=$("$PGBIN/pgbench" -n -b tpcb-like -c 1 -j 1 -T "$secs" -h 127.0.0.1 -p "$port" -U postgres \
  pgbench_tpcb 2>/dev/null | awk '/^tps = / { print $3; exit }')
line=$(MESHD_TEST_DATABASE_URL="$url" MESHD_SOURCE_DIR="$root" \
  "$build/bench/zk_daily_billing_bench" "$coupons" "$blocks" | grep '^zk_billing ')
echo "$line"
eps=$(sed -E 's/.*events_per_sec=([0-9.]+).*/\1/' <<<"$line")
printf 'pgbench_tps=%s zk_billing_events_per_sec=%s ratio=%.3f\n' "$tps" "$eps" "$(awk -v a="$eps" -v b="$tps" 'BEGIN { print a / b }')"
echo "(pgbench -b tpcb-like -s $scale -c 1 for ${secs}s, then one billed day, same PostgreSQL, $(nproc) cores)"
