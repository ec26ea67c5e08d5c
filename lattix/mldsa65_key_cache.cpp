/*
 * Keeps expanded public keys in a recency list, with a hash index from key bytes to list nodes.
 * Finds and inserts move a node to the front, and eviction takes from the back. One mutex guards
 * list, index and capacity, and both containers must change together.
 */
#include "lattix/mldsa65_key_cache.h"

#include <algorithm>
#include <utility>

namespace lattix::mldsa65 {
namespace {

std::string_view key_bytes(const uint8_t* public_key) {
  return {reinterpret_cast<const char*>(public_key), kPublicKeyBytes};
}

}  // namespace

std::shared_ptr<const ExpandedKey> KeyCache::find(const uint8_t* public_key) {
  std::lock_guard lock(mu_);
  const auto it = index_.find(key_bytes(public_key));
  if (it == index_.end()) return nullptr;
  // Splicing relinks the node without moving it, so the iterator and the key view in index_ stay
  // valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->expanded;
}

void KeyCache::insert(const uint8_t* public_key, std::shared_ptr<const ExpandedKey> expanded) {
  // Whatever is dropped is freed after the lock is left.
  std::shared_ptr<const ExpandedKey> replaced;
  Order dropped;
  {
    std::lock_guard lock(mu_);
    if (capacity_ == 0) return;
    if (const auto it = index_.find(key_bytes(public_key)); it != index_.end()) {
      replaced = std::exchange(it->second->expanded, std::move(expanded));
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    Entry entry;
    std::copy_n(public_key, kPublicKeyBytes, entry.public_key.begin());
    entry.expanded = std::move(expanded);
    order_.push_front(std::move(entry));
    // The view must refer to the stored copy, as the caller's buffer may go away.
    index_.emplace(key_bytes(order_.front().public_key.data()), order_.begin());
    drop_beyond_capacity_locked(dropped);
  }
}

void KeyCache::set_capacity(std::size_t capacity) {
  // Declared before the lock, hence destroyed after it is released.
  Order dropped;
  std::lock_guard lock(mu_);
  capacity_ = capacity;
  drop_beyond_capacity_locked(dropped);
}

void KeyCache::drop_beyond_capacity_locked(Order& dropped) {
  while (order_.size() > capacity_) {
    // Must come before the splice, while back() is still this entry.
    index_.erase(key_bytes(order_.back().public_key.data()));
    dropped.splice(dropped.begin(), order_, std::prev(order_.end()));
  }
}

std::size_t KeyCache::capacity() const {
  std::lock_guard lock(mu_);
  return capacity_;
}

std::size_t KeyCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace lattix::mldsa65
