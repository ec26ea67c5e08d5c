// The expanded forms of recently used ML-DSA-65 public keys, so that a key seen again skips the matrix
// expansion. Bounded: beyond its capacity the least recently used key goes. Shared by all threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace lattix::mldsa65 {

inline constexpr std::size_t kPublicKeyBytes = 1952;

struct ExpandedKey;  // what verification derives from a public key alone

class KeyCache {
 public:
  explicit KeyCache(std::size_t capacity) : capacity_(capacity) {}
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // The expansion kept for exactly these 1952 key bytes, which then count as the most recently used.
  std::shared_ptr<const ExpandedKey> find(const uint8_t* public_key);
  // Keeps the expansion of the key (replacing one kept for the same bytes); keeps nothing at capacity 0.
  void insert(const uint8_t* public_key, std::shared_ptr<const ExpandedKey> expanded);

  // A smaller capacity drops the least recently used keys at once.
  void set_capacity(std::size_t capacity);
  std::size_t capacity() const;
  std::size_t size() const;

 private:
  struct Entry {
    std::array<uint8_t, kPublicKeyBytes> public_key;
    std::shared_ptr<const ExpandedKey> expanded;
  };
  using Order = std::list<Entry>;  // most recently used first

  // Moves the least recently used entries beyond the capacity into `dropped`, to be freed unlocked.
  void drop_beyond_capacity_locked(Order& dropped);

  mutable std::mutex mu_;
  std::size_t capacity_;
  Order order_;
  // Keyed by the bytes of the entry's own copy of the public key.
  std::unordered_map<std::string_view, Order::iterator> index_;
};

}  // namespace lattix::mldsa65
