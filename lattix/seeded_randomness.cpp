#include "lattix/seeded_randomness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "randombytes.h"

namespace lattix {
namespace {

thread_local SeededDraw::Queue tls_queue;

}  // namespace

SeededDraw::SeededDraw(std::span<const uint8_t> bytes) noexcept : saved_(tls_queue) {
  tls_queue = Queue{bytes.data(), bytes.size(), 0, true, false};
}

SeededDraw::~SeededDraw() {
  tls_queue = saved_;
}

bool SeededDraw::exact() const noexcept {
  return !tls_queue.overdrawn && tls_queue.taken == tls_queue.size;
}

}  // namespace lattix

// PQClean's randombytes.h renames this to PQCLEAN_randombytes; the libraries ignore its result, which is why
// the bridge checks SeededDraw::exact() after every call instead.
extern "C" int randombytes(uint8_t* output, size_t n) {
  lattix::SeededDraw::Queue& q = lattix::tls_queue;
  if (!q.active) {
    std::fputs("lattix: randombytes() called outside a seeded draw\n", stderr);
    std::abort();
  }
  if (n > q.size - q.taken) {
    // The output is discarded by the bridge; fill it only so that the library reads defined bytes.
    q.overdrawn = true;
    if (n != 0) std::memset(output, 0, n);
    return -1;
  }
  if (n != 0) std::memcpy(output, q.data + q.taken, n);
  q.taken += n;
  return 0;
}
