// Purchases of the same signed fee legs on this node, one after another: a
// copy of a purchase (another encoding, another nonce id, the legs signed
// again) waits until the one before it has been billed and marked, and then
// finds the legs paid and answers as that one. Waiting holds no database
// connection, so copies cannot starve the purchase they wait for.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.h"

namespace meshd::nonces {

class purchaseLocks {
 public:
  // The keys while held; released when it goes.
  class Held {
   public:
    Held(Held&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), keys_(std::move(other.keys_)) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held();

   private:
    friend class purchaseLocks;
    Held(purchaseLocks* owner, std::vector<std::string> keys) : owner_(owner), keys_(std::move(keys)) {}
    purchaseLocks* owner_;
    std::vector<std::string> keys_;
  };

  // Waits until no purchase holds any of the keys and takes them all at once
  // (so two purchases sharing only some keys cannot hold each other up); none
  // when the context ends first.
  std::optional<Held> acquire(const platform::Context& ctx, std::vector<std::string> keys);

  // Keys held now (for tests and figures).
  size_t held() const;

 private:
  void release(const std::vector<std::string>& keys);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::string> held_;
};

}  // namespace meshd::nonces
