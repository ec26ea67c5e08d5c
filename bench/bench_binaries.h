#pragma once
// The lattix a bench hands its nodes: LATTIX_BIN (bench_start.sh sets it to
// the lattix of the build dir the bench runs from), else the one of the build
// the bench was made in. The meshd comes from meshd_test::meshdBinary().
#include <cstdlib>
#include <string>

namespace bench {

inline std::string lattixBinary() {
  if (const char* v = std::getenv("LATTIX_BIN"); v && *v) return v;
  return LATTIX_BINARY_PATH;
}

}  // namespace bench
