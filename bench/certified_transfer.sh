#!/usr/bin/env bash
# Certified transfers per second with 1, 8 and 32 concurrent clients, beside
# pgbench's tpcb-like run with the same clients on the same throwaway
# PostgreSQL, and the ratio of the two.
#   bench/certified_transfer.sh [seconds] [clients,...]     PRESET=release SCALE=10 KIND=transfer
# NO_BUILD=1 or BUILD_DIR=DIR: the prebuilt binaries as they are, nothing built (bench/bench_start.sh).
# KIND=nonce measures certified nonce purchases (their certified leg) instead.
# RELAY_CERTIFIED_APPLIER_SET_WISE=1 has the applier write its runs of
# transfers or of purchases one statement per table.
# Each client count runs pgbench first, then the certified transfers, so that a
# neighbour's load on a shared machine falls on both alike. Then the set-wise
# group floor (bench/group_floor.sh) replays the newest groups of the last
# run's rows (the nonce purchases' with KIND=nonce), one statement per table.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
secs=${1:-10}
clients=${2:-1,8,32}
preset=${PRESET:-release}
scale=${SCALE:-10}
kind=${KIND:-transfer}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

# The floor replays what the last run wrote: its database stays until the server goes.
export MESHD_TEST_KEEP_DATABASES=1
. "$root/bench/bench_start.sh" certified_transfer_bench

# pgbench's own database, initialised once.
psql_cmd() { "$PGBIN/psql" -q -h 127.0.0.1 -p "$port" -U postgres "$@"; }
psql_cmd -d postgres -c "CREATE DATABASE pgbench_tpcb" >/dev/null
"$PGBIN/pgbench" -q -i -s "$scale" -h 127.0.0.1 -p "$port" -U postgres pgbench_tpcb >/dev/null 2>&1

rows=()
IFS=, read -ra counts <<<"$clients"
for c in "${counts[@]}"; do
  tps=$("$PGBIN/pgbench" -n -b tpcb-like -c "$c" -j "$c" -T "$secs" -h 127.0.0.1 -p "$port" -U postgres \
    pgbench_tpcb 2>/dev/null | awk '/^tps = / { print $3; exit }')
  line=$(MESHD_TEST_DATABASE_URL="$url" MESHD_SOURCE_DIR="$root" \
    "$build/bench/certified_transfer_bench" "$secs" "$c" "$kind" | grep -E '^(certified|nonce) ')
  echo "clients=$c pgbench_tps=$tps $line" >&2
  rows+=("$c $tps $line")
done

newest=$(psql_cmd -d postgres -Atc "SELECT datname FROM pg_database WHERE datname LIKE 'certified_bench%' ORDER BY oid DESC LIMIT 1")
floor=$(bench/group_floor.sh "postgresql://postgres@127.0.0.1:$port/$newest?sslmode=disable" "$secs" |
  awk '/^floor / { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "members_per_s") print kv[2] } }')

printf '%-8s %12s %12s %8s %9s %9s %8s %10s %9s %10s\n' clients pgbench_tps certified_tps ratio p50_ms p99_ms retries lookup_ms build_ms commit_ms
for r in "${rows[@]}"; do
  awk '{
    for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%-8s %12.0f %12.1f %8.3f %9.3f %9.3f %8d %10.3f %9.3f %10.3f\n",
      $1, $2, v["tps"], (v["tps"] / $2), v["p50_ms"], v["p99_ms"], v["retries"], v["lookup_ms"], v["build_ms"], v["commit_ms"]
  }' <<<"$r"
done
for r in "${rows[@]}"; do
  awk -v f="$floor" '{ for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "clients=%s %s/floor=%.3f\n", $1, "'"$kind"'", (f > 0 ? v["tps"] / f : 0) }' <<<"$r"
done
echo "floor (set-wise group of ${MEMBERS:-64} of these rows, one statement per table, pgbench at 1 client): $floor members/s"
echo "(pgbench -b tpcb-like -s $scale and certified ${kind}s, ${secs}s each, same PostgreSQL, $(nproc) cores,"
echo " load average $(cut -d' ' -f1 /proc/loadavg);"
echo " lookup/build/commit: average time of a committed transfer (a purchase: both legs) in its lookup"
echo " pipeline, in building the certificate and writes, and in the write pipeline with the commit)"
