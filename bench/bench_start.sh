# Sourced by the bench and soak scripts: builds the named targets in
# build/$preset (the caller's $preset, else $PRESET, else release), starts a
# throwaway PostgreSQL that goes away on exit, and sets url and port to it and
# exports what the benches read (database URL, source and build dirs).
#   . "$root/bench/bench_start.sh" <target>...      JOBS=2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
preset=${preset:-${PRESET:-release}}

scripts/bootstrap >/dev/null
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" --parallel "${JOBS:-2}" --target "$@" >/dev/null

pgdir=$(scripts/pg start)
cleanup() { scripts/pg destroy "$pgdir" || true; }
trap cleanup EXIT INT TERM
url=$(scripts/pg url "$pgdir")
port=$(scripts/pg port "$pgdir")

MESHD_TEST_DATABASE_URL=$url
MESHD_SOURCE_DIR=$root
MESHD_BUILD_DIR=$root/build/$preset
export MESHD_TEST_DATABASE_URL MESHD_SOURCE_DIR MESHD_BUILD_DIR
