#!/usr/bin/env bash
# The set-wise group floor on a database the certified applier has written:
# its newest groups (at least MEMBERS certificates) are copied, and pgbench at
# one client replays them, each transaction one group with one statement per
# table (bench/group_floor.sql). Prints the members per second.
#   bench/group_floor.sh URL [seconds]        MEMBERS=64 PGBIN=/usr/lib/postgresql/15/bin
# URL is a libpq connection URL of that database. The copies stay in it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
url=$1
secs=${2:-10}
members=${MEMBERS:-64}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$PGBIN/psql" -q -v ON_ERROR_STOP=1 "$url" -f "$root/bench/group_floor.sql" >/dev/null
capture=$("$PGBIN/psql" -qAt -v ON_ERROR_STOP=1 "$url" -c "SELECT floor_capture($members)")
"$PGBIN/psql" -qAt -v ON_ERROR_STOP=1 "$url" -c "ANALYZE" -c "SELECT floor_script()" >"$work/group.sql"
"$PGBIN/psql" -qAt -v ON_ERROR_STOP=1 "$url" -c "SELECT floor_align()" >/dev/null
got=$(sed -n 's/^members=\([0-9]*\) .*/\1/p' <<<"$capture")
statements=$(grep -c ";$" "$work/group.sql")
out=$("$PGBIN/pgbench" -n -c 1 -j 1 -T "$secs" -M prepared -f "$work/group.sql" "$url" 2>&1) || {
  echo "$out" >&2
  exit 1
}
tps=$(awk '/^tps = / { print $3; exit }' <<<"$out")
lat=$(awk '/^latency average = / { print $4; exit }' <<<"$out")
awk -v t="$tps" -v m="$got" -v s="$statements" -v l="$lat" \
  'BEGIN { printf "floor members_per_group=%d statements=%d groups_per_s=%.1f members_per_s=%.0f group_ms=%.2f\n", m, s, t, t * m, l }'
[ -n "${FLOOR_VERBOSE:-}" ] && echo "$capture" >&2
exit 0
