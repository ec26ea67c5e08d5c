# Sourced by the soak scripts: builds the soak's test binary with meshd and
# lattix in build/$PRESET, starts a throwaway PostgreSQL that goes away on exit,
# and exports what the soak tests read (database URL, source and build dirs).
#   . bench/soak_start.sh <test target>       PRESET=dev JOBS=2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
preset=${PRESET:-dev}

scripts/bootstrap >/dev/null
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" --parallel "${JOBS:-2}" --target "$1" meshd lattix >/dev/null

pgdir=$(scripts/pg start)
cleanup() { scripts/pg destroy "$pgdir" || true; }
trap cleanup EXIT INT TERM

MESHD_TEST_DATABASE_URL=$(scripts/pg url "$pgdir")
MESHD_SOURCE_DIR="$root"
MESHD_BUILD_DIR="$root/build/$preset"
export MESHD_TEST_DATABASE_URL MESHD_SOURCE_DIR MESHD_BUILD_DIR
