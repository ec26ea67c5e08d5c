#!/usr/bin/env bash
# A replica stopped while its primary takes N certified transfers from several
# clients, then resumed: its catch-up rate over the first, middle and last
# third of the certificates and last / first, on a throwaway PostgreSQL.
#   bench/replica_catch_up.sh [transfers] [clients]      PRESET=release JOBS=2
# PROFILE=1 loads pg_stat_statements and prints the replica's costliest
# statements of each third; auto_explain logs the plan of every statement
# over 500 ms, and the server's log is kept in PROFILE_LOG
# (/tmp/replica_catch_up_server.log).
# NO_BUILD=1 runs the bench, meshd and lattix of build/$PRESET as they are,
# configuring and building nothing, so an older meshd copied over
# build/$PRESET/cmd/meshd/meshd for an A/B is the one that runs; BUILD_DIR=DIR
# runs those of another build dir (the bench starts the meshd of that same
# dir, printed at the start). A missing binary stops it before anything starts.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
preset=${PRESET:-release}

. "$root/bench/bench_start.sh" replica_catch_up meshd lattix

if [[ "${PROFILE:-0}" == 1 ]]; then
  printf "%s\n" "shared_preload_libraries = 'pg_stat_statements,auto_explain'" \
    "auto_explain.log_min_duration = '500ms'" >>"$pgdir/data/postgresql.conf"
  scripts/pg stop "$pgdir" >/dev/null
  scripts/pg start "$pgdir" >/dev/null
  url=$(scripts/pg url "$pgdir")
  MESHD_TEST_DATABASE_URL=$url
  export CATCH_UP_PROFILE=1
fi
echo "(start: $(uptime))"
status=0
"$build/bench/replica_catch_up" "${1:-30000}" "${2:-16}" || status=$?
if [[ "${PROFILE:-0}" == 1 ]]; then
  cp "$pgdir/server.log" "${PROFILE_LOG:-/tmp/replica_catch_up_server.log}"
  echo "(server log with the slow statements' plans: ${PROFILE_LOG:-/tmp/replica_catch_up_server.log})"
fi
echo "($preset build, $(nproc) cores, end: $(uptime))"
exit "$status"
