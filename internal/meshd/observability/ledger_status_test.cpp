#include <gtest/gtest.h>

#include <string>

#include "meshd/observability/observability.h"
#include "meshd/settlement/settlement_test_support.h"

namespace meshd::observability {
namespace {

using namespace settlement::test_support;

TEST(LedgerStatusSnapshot, WithoutADatabase) {
  frame::test_support::EnvGuard env;
  struct Case {
    std::string quorum;
    int64_t want;
  };
  for (const auto& c : {Case{"", 2}, Case{"three", 2}, Case{"0", 0}, Case{"-1", -1}, Case{" 5 ", 5}}) {
    env.set("RELAY_LEDGER_QUORUM_REQUIRED", c.quorum);
    frame::App app;
    Json s = relayLedgerStatusSnapshot(app, ctx());
    EXPECT_EQ(s["quorum_required"], Json(c.want)) << c.quorum;
    EXPECT_EQ(s["db_configured"], Json(false));
    EXPECT_EQ(s["reason"], Json("database_not_configured"));
    EXPECT_EQ(s["ledger_status"], Json("foundation_only"));
    EXPECT_EQ(s["mode"], Json("quorum-finality-shadow"));
    EXPECT_EQ(s["configured_relays"], Json(2));
    EXPECT_EQ(s["financial_writes"], Json("pending-only"));
    EXPECT_EQ(s["financial_quorum_production_mode"], Json("not_enabled"));
    EXPECT_EQ(s.size(), 12u);
  }
}

class LatestCertificateTest : public SettlementDBTest {};

TEST_F(LatestCertificateTest, HighestCertificateOrNothing) {
  Json s = Json::object();
  relayLedgerLatestCertificate(app_, ctx(), s);
  EXPECT_FALSE(s.contains("latest_certificate"));

  exec(
      "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash, committed_by_peer_id,"
      " created_at) VALUES (1, 'r1', 'aaaaaaaaaaaaaaaaaaaa', 'peer-1', '2026-01-02 03:04:05+00'),"
      " (2, '  ', 'abcdefgh', NULL, '2026-01-02 03:04:06+00')");
  relayLedgerLatestCertificate(app_, ctx(), s);
  Json c = s["latest_certificate"];
  EXPECT_EQ(c["ledger_height"], Json(2));
  EXPECT_TRUE(c["round_id"].is_null());
  EXPECT_EQ(c["certificate_hash"], Json("abcdefgh"));
  EXPECT_EQ(c["hash_short"], Json("abcdefgh"));
  EXPECT_TRUE(c["committed_by"].is_null());
  EXPECT_EQ(c["created_at"], Json("2026-01-02T03:04:06+00:00"));
}

TEST_F(LatestCertificateTest, SnapshotWithADatabaseIsTheFinalityBlock) {
  Json s = relayLedgerStatusSnapshot(app_, ctx());
  EXPECT_FALSE(s.contains("db_configured"));
  EXPECT_TRUE(s.contains("counts"));
  EXPECT_TRUE(s.contains("membership"));
  EXPECT_TRUE(s.contains("peer_ledger"));
  EXPECT_EQ(s["finality"], Json("foundation"));
}

}  // namespace
}  // namespace meshd::observability
