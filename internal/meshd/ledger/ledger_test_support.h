// Shared pieces of the ledger tests: a peer that answers its wallet-write
// status with a scripted answer, an App over a database of its own, and a
// ledger fixture with wallets and minted units.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>

#include "meshd/frame/app.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"
#include "platform/db/tx.h"
#include "platform/http/test_util.h"
#include "platform/json/writer.h"

namespace meshd::ledger::test_support {

using namespace std::chrono_literals;
using platform::json::Json;

inline platform::Context ctx() {
  return platform::Context().with_timeout(60s);
}

inline std::string jsonText(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : std::string("<unencodable>");
}

// An HTTP peer on 127.0.0.1 that gives every request the same answer and
// remembers what it was asked.
class StatusPeer {
 public:
  StatusPeer(int status, std::string body)
      : status_(status),
        body_(std::move(body)),
        server_([this](platform::http::Request& req, platform::http::ResponseWriter& w) {
          {
            std::lock_guard lock(mu_);
            ++calls_;
            lastMethod_ = req.method;
            lastPath_ = req.path;
          }
          w.headers().set("Content-Type", "application/json");
          w.write_header(status_);
          w.write(body_);
        }) {}

  // The peer's base URL as a relay would list it.
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }
  std::uint16_t port() const { return server_.port(); }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string lastMethod() {
    std::lock_guard lock(mu_);
    return lastMethod_;
  }
  std::string lastPath() {
    std::lock_guard lock(mu_);
    return lastPath_;
  }

 private:
  int status_;
  std::string body_;
  std::mutex mu_;
  int calls_ = 0;
  std::string lastMethod_;
  std::string lastPath_;
  platform::http::testing::TestServer server_;  // last: it calls back into the fields above
};

// A base URL on which nothing listens: a port taken and released again.
inline std::string silentBaseURL() {
  std::uint16_t port;
  {
    platform::http::testing::TestServer s([](platform::http::Request&, platform::http::ResponseWriter&) {});
    port = s.port();
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

using frame::test_support::connect;
using frame::test_support::execSQL;
using frame::test_support::rowsText;

// A well-formed wallet id made of one repeated letter.
inline std::string walletOf(char c) {
  return std::string(32, c);
}

// The tests' wallets, by letter.
inline const std::string A = walletOf('A'), B = walletOf('B'), C = walletOf('C'), D = walletOf('D'),
                         R = walletOf('R'), Z = walletOf('Z');

// A direct transfer as its callers make it: what the database refused for
// serialization or a deadlock is tried again a little later, up to 50 times.
// A node's own workers write the same rows, so even one caller alone can meet it.
template <typename Transfer>
auto retryingSerialization(Transfer&& transfer) -> decltype(transfer()) {
  for (int attempt = 1;; ++attempt) {
    auto r = transfer();
    if (r || attempt == 50 || !platform::db::is_retryable(r.error())) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * attempt));
  }
}

inline platform::Result<SettlementResult> transferRetrying(WalletLedgerRepository& store,
                                                           const platform::Context& c,
                                                           const std::string& from, const std::string& to,
                                                           const std::string& units, const std::string& key) {
  return retryingSerialization([&] { return store.Transfer(c, from, to, units, "concurrent", "", "ref", key); });
}

// A ledger over a database of its own: registered wallets, minted units and
// a store over the App's pool.
class LedgerTest : public ::testing::Test {
 protected:
  void open(const std::string& name) { connect(app_, name); }
  void registerWallets(std::initializer_list<std::string> ids) {
    for (const auto& id : ids) execSQL(app_, "INSERT INTO wallet_keys (wallet_id) VALUES ('" + id + "')");
  }
  void mint(const std::string& wallet, const std::string& units) {
    execSQL(app_, "INSERT INTO minting (receiver, amount) VALUES ('" + wallet + "', " + units + ")");
  }
  SQLWalletLedgerRepository store(bool writesEnabled = true) { return {app_.hotPool(), writesEnabled}; }
  std::string q(const std::string& sql) { return rowsText(*app_.hotPool(), sql); }

  frame::App app_;
};

}  // namespace meshd::ledger::test_support
