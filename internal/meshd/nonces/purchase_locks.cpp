/*
 * Makes a purchase wait until none of its keys is in held_, then inserts them all under mu_;
 * destroying the returned Held erases them and wakes the waiters.
 */
#include "meshd/nonces/purchase_locks.h"

#include <algorithm>
#include <stop_token>

namespace meshd::nonces {

purchaseLocks::Held::~Held() {
  // A moved-from Held has no owner and releases nothing. The purchaseLocks must outlive its Held
  // objects.
  if (owner_) owner_->release(keys_);
}

std::optional<purchaseLocks::Held> purchaseLocks::acquire(const platform::Context& ctx,
                                                          std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  // Repeats are dropped: {b, a, b} becomes {a, b}.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto free = [&] {
    return std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return held_.contains(k); });
  };
  std::unique_lock lock(mu_);
  std::stop_token stop = ctx.stop_token();
  bool got = false;
  if (ctx.deadline()) {
    got = cv_.wait_until(lock, stop, *ctx.deadline(), free);
  } else {
    got = cv_.wait(lock, stop, free);
  }
  // The context ended with a key still taken, and nothing was inserted.
  if (!got) return std::nullopt;
  for (const auto& k : keys) held_.insert(k);
  return Held(this, std::move(keys));
}

size_t purchaseLocks::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void purchaseLocks::release(const std::vector<std::string>& keys) {
  {
    std::lock_guard lock(mu_);
    for (const auto& k : keys) held_.erase(k);
  }
  // Waiters want different keys, so waking just one could pick one that is still blocked.
  cv_.notify_all();
}

}  // namespace meshd::nonces
