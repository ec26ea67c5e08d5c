// Two relays, each over its own database and naming the other as a known
// peer and an active registry relay; and the polling and answer helpers of
// the tests that watch them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "meshd/frame/encoding.h"
#include "platform/json/reader.h"
#include "support/relay_node.h"

namespace meshd_test {

// Polls until the condition holds; generous, for a loaded machine.
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return cond();
}

inline platform::json::Json body(const Answer& a) {
  auto v = platform::json::parse(a.body);
  return v ? *v : platform::json::Json();
}

class TwoRelayNodes : public ::testing::Test {
 protected:
  // prefix names the test's databases and key files.
  explicit TwoRelayNodes(std::string prefix = "observe_") : prefix_(std::move(prefix)) {}
  void SetUp() override {
    a_ = std::make_unique<Relay>(prefix_, "a", 0xa1);
    b_ = std::make_unique<Relay>(prefix_, "b", 0xb2);
    for (Relay* r : {a_.get(), b_.get()}) {
      ASSERT_TRUE(r->database());
      for (const Relay* relay : {a_.get(), b_.get()})
        r->exec(
            "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
            " base_url, status, challenge_status) VALUES ('" +
            relay->name + "', 'relay', '" + std::string(32, 'O') + "', '" + std::string(32, 'O') + "', '" +
            meshd::frame::encodeBase64URLRaw(relay->key.publicKey) + "', '" + relay->url +
            "', 'active', 'verified')");
    }
  }
  std::string prefix_;
  std::unique_ptr<Relay> a_, b_;
};

}  // namespace meshd_test
