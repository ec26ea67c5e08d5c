// An App over a fresh database with the wallets area and the lattix verifier,
// and one received event projected through the sync dispatch in a committed
// transaction.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "meshd/replication/sync_log.h"
#include "meshd/wallets/wallets_test_support.h"

namespace meshd::replication::test_support {

class ProjectionTest : public ::testing::Test {
 protected:
  void connectApp(const std::string& name) {
    wallets::test_support::connectWithState(app_, name);
    wallets::test_support::enableSignatureVerifier(app_, LATTIX_BINARY_PATH);
  }
  // "status" or "status:reason".
  std::string project(const platform::json::Json& payload, const std::string& eventType = "EVENT") {
    relaySyncEvent e;
    e.EventID = "ev";
    e.EventType = eventType;
    e.Payload = payload;
    const auto ctx = wallets::test_support::dbTestContext();
    auto conn = app_.hotPool()->acquire(ctx);
    if (!conn) return "acquire: " + conn.error().message();
    auto tx = conn->begin(ctx);
    if (!tx) return "begin: " + tx.error().message();
    auto r = projectRelaySyncEvent(app_, ctx, *tx, e, {"peer", ""});
    if (!r) return "error: " + r.error().message();
    if (auto st = tx->commit(ctx); !st) return "commit: " + st.error().message();
    return r->reason.empty() ? r->status : r->status + ":" + r->reason;
  }
  std::string q(const std::string& sql) { return wallets::test_support::queryText(app_, sql); }
  void exec(const std::string& sql) { wallets::test_support::execSQL(app_, sql); }

  frame::App app_;
};

}  // namespace meshd::replication::test_support
