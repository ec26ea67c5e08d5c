// The randombytes() that the PQClean libraries call, fed from a per-thread queue of seeded bytes.
//
// Seeded key generation and deterministic signing must draw exactly the bytes the bridge chose: real
// randomness would break determinism and silent filler would make predictable keys. So every library call
// that draws runs inside a SeededDraw holding exactly the bytes it must take; a draw beyond them, or bytes
// left over afterwards, makes exact() false and the bridge fails the call. A draw with no SeededDraw active
// on the thread is a programming error and aborts the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lattix {

class SeededDraw {
 public:
  explicit SeededDraw(std::span<const uint8_t> bytes) noexcept;
  ~SeededDraw();
  SeededDraw(const SeededDraw&) = delete;
  SeededDraw& operator=(const SeededDraw&) = delete;

  // True when the library drew every queued byte, in order, and asked for nothing more.
  bool exact() const noexcept;

  // What the draw queue of this thread holds; saved and restored so scopes may nest.
  struct Queue {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t taken = 0;
    bool active = false;
    bool overdrawn = false;
  };

 private:
  Queue saved_;
};

}  // namespace lattix
