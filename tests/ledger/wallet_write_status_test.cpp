// The wallet-write readiness routes of a running meshd: not ready, with its
// reasons, while the certified engine is off, and the same ledger status as
// the node's ledger status route.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/json/writer.h"
#include "support/json_text.h"
#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using platform::json::Json;

using json_text::text;

// A value that is not an array gives false and elements that are not strings are skipped, so a
// malformed answer fails the caller's check instead of throwing. A false result therefore also
// covers a missing list.
bool listed(const Json& list, std::string_view code) {
  if (!list.is_array()) return false;
  for (const auto& v : list.as_array())
    if (v.is_string() && v.as_string() == code) return true;
  return false;
}

std::map<std::string, std::string> nodeEnv(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {{"RELAY_PUBLIC_URL", "https://relay-a.example"},
                                            {"LATTIX_PATH", LATTIX_BINARY_PATH},
                                            {"RELAY_LEDGER_QUORUM_REQUIRED", "1"}};
  // Assignment through the index lets a caller's entry replace a default of the same name.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

TEST(WalletWriteStatus, EngineSwitchedOffIsNotReady) {
  MeshdDbFixture db;
  ASSERT_TRUE(db.start("wallet_write_status_off", nodeEnv()));
  MeshdProcess& node = db.node();
  auto ledger = node.request("GET", "/network/relay/ledger/status");
  ASSERT_EQ(ledger.status, 200) << ledger.body;
  // Kept from the ledger route so that the loop can require the same value from each wallet route.
  const Json ledgerStatus = member(parseBody(ledger), "ledger_status");
  EXPECT_NE(ledgerStatus, Json("production_ok"));

  for (const char* path : {"/wallet/transfer/health", "/network/relay/wallet-write/status",
                           "/network/relay/wallet/ledger/status"}) {
    auto a = node.request("GET", path);
    ASSERT_EQ(a.status, 503) << path << " " << a.body;
    Json r = parseBody(a);
    EXPECT_EQ(member(r, "status"), Json("not_ready")) << path;
    EXPECT_EQ(member(r, "wallet_transfer_ready"), Json(false)) << path;
    // The node is started without a trailing slash on its public URL; the answer carries one.
    EXPECT_EQ(member(r, "wallet_ledger_primary_url"), Json("https://relay-a.example/")) << path;
    EXPECT_EQ(member(r, "wallet_ledger_primary_configured"), Json(true)) << path;
    EXPECT_EQ(member(r, "signature_verifier_ready"), Json(true)) << path;
    const Json& reasons = member(r, "reasons");
    for (auto code :
         {"certified_apply_engine_disabled", "ledger_not_production_ok", "financial_writes_not_enabled"})
      EXPECT_TRUE(listed(reasons, code)) << path << " " << code << " " << text(reasons);
    // The primary is this node's own public URL, so being a different relay must not be among the
    // reasons.
    EXPECT_FALSE(listed(reasons, "not_wallet_ledger_primary")) << path;
    // The single reason is the first entry of the list, so the order of the list matters.
    EXPECT_EQ(member(r, "reason"), reasons.as_array().at(0)) << path;
    EXPECT_EQ(member(r, "ledger_status"), ledgerStatus) << path;
  }
  // The diagnostic route reports the same not_ready state with 200, where the three routes above
  // use 503.
  auto diag = node.request("GET", "/wallet/transfer/status");
  ASSERT_EQ(diag.status, 200) << diag.body;
  Json d = parseBody(diag);
  EXPECT_EQ(member(d, "diagnostic"), Json(true));
  EXPECT_EQ(member(d, "status"), Json("not_ready"));
}

}  // namespace
}  // namespace meshd_test
