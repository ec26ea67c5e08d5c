// The system settings routes of a running meshd, in bootstrap mode and over a
// system chain in PostgreSQL.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <chrono>
#include <thread>

#include "meshd/chain/store.h"
#include "platform/db/pool.h"
#include "platform/json/reader.h"
#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

// Checks the headers shared by the 200 answers. The tag must be a strong one: two quotes around
// exactly 64 lowercase hex digits, so a value with a W/ prefix fails the full match. Cache-Control
// is compared as a whole string, so a change in the order or spelling of its directives fails too.
void expectCacheable(const Answer& a, const std::string& cacheControl) {
  EXPECT_TRUE(RE2::FullMatch(a.headers.get("ETag"), R"("[0-9a-f]{64}")")) << a.headers.get("ETag");
  EXPECT_EQ(a.headers.get("Cache-Control"), cacheControl);
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.headers.get("X-Meshd"), "1");
}

TEST(ChainRoutes, BootstrapNodeAnswersCacheableSettings) {
  // The lifetime goes in as a duration and must come out in seconds: "2m" is 2 x 60, hence
  // max-age=120 on the settings below. The state route keeps its own max-age=10.
  MeshdProcess node(std::map<std::string, std::string>{{"RELAY_NETWORK_SETTINGS_CACHE_TTL", "2m"}});
  ASSERT_TRUE(node.start()) << node.log();

  auto settings = node.request("GET", "/network/settings");
  ASSERT_EQ(settings.status, 200) << settings.body;
  expectCacheable(settings, "private, max-age=120");
  Json s = parseBody(settings);
  EXPECT_EQ(member(s, "protocol"), Json("v3"));
  EXPECT_EQ(member(s, "status"), Json("ok"));
  EXPECT_EQ(member(s, "source"), Json("bootstrap_defaults"));
  // These pairs are compared with each other and not with fixed values, so the test holds when the
  // default settings change, as long as both names carry the same revision and hash.
  EXPECT_EQ(member(s, "config_epoch"), member(s, "settings_revision"));
  EXPECT_EQ(member(s, "config_hash"), member(s, "settings_hash"));
  EXPECT_TRUE(member(s, "effective_at").is_null());
  EXPECT_TRUE(member(s, "source_proposal_id").is_null());
  EXPECT_TRUE(member(s, "storage").is_null());
  EXPECT_EQ(member(s, "meshd_shadow_ready"), Json(true));
  EXPECT_EQ(member(member(s, "network"), "network_id"), Json("orvek-mainnet"));
  EXPECT_EQ(member(s, "settings").find("governance") != nullptr, true);

  auto state = node.request("GET", "/network/system/state");
  ASSERT_EQ(state.status, 200) << state.body;
  expectCacheable(state, "private, max-age=10");
  Json st = parseBody(state);
  EXPECT_EQ(member(st, "status"), Json("bootstrap"));
  EXPECT_EQ(member(st, "source"), Json("bootstrap_defaults"));
  EXPECT_EQ(member(st, "system_root_block_id"), Json("fff0000000000000"));
  // contains tells a key with a null value from a key left out. The bootstrap state must have
  // genesis_entry_hash as null and must not have source_proposal_id at all.
  EXPECT_TRUE(st.contains("genesis_entry_hash"));
  EXPECT_TRUE(member(st, "genesis_entry_hash").is_null());
  EXPECT_EQ(member(st, "settings_hash"), member(s, "settings_hash"));
  EXPECT_FALSE(st.contains("source_proposal_id"));

  // Sending the state's own tag back must give 304 with no body, yet with the same ETag and
  // Cache-Control, so a client can go on using its copy.
  auto again =
      node.request("GET", "/network/system/state", "", {{"If-None-Match", state.headers.get("ETag")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.headers.get("ETag"), state.headers.get("ETag"));
  EXPECT_EQ(again.headers.get("Cache-Control"), "private, max-age=10");
  // The same tag in its weak form is not taken as a match here: the node sends the full answer
  // again.
  auto weak =
      node.request("GET", "/network/system/state", "", {{"If-None-Match", "W/" + state.headers.get("ETag")}});
  EXPECT_EQ(weak.status, 200);

  // The settings answer carries the server time, so its tag holds within one second only.
  bool revalidated = false;
  // A pair of requests that falls across a second boundary gets two different tags and a 200, so
  // up to five pairs are tried and a single 304 is enough.
  for (int i = 0; i < 5 && !revalidated; ++i) {
    auto first = node.request("GET", "/network/settings");
    auto second =
        node.request("GET", "/network/settings", "", {{"If-None-Match", first.headers.get("ETag")}});
    revalidated = second.status == 304 && second.body.empty();
  }
  EXPECT_TRUE(revalidated);
}

TEST(ChainRoutes, DatabaseChainDrivesTheState) {
  MeshdDbFixture db;
  ASSERT_TRUE(db.start("chain_routes", {{"RELAY_SYSTEM_CHAIN_SOURCE", "db"}}));
  MeshdProcess& node = db.node();

  // Read before the first append, as the baseline: an empty chain table answers like bootstrap but
  // names a source of its own. The ETag of this answer is compared with the later one.
  auto empty = node.request("GET", "/network/system/state");
  ASSERT_EQ(empty.status, 200) << empty.body << node.log();
  Json e = parseBody(empty);
  EXPECT_EQ(member(e, "status"), Json("bootstrap"));
  EXPECT_EQ(member(e, "source"), Json("system_chain_entries_empty_fallback"));
  EXPECT_EQ(member(member(e, "repository"), "type"), Json("sql"));
  EXPECT_EQ(member(member(e, "repository"), "read_only"), Json(false));
  EXPECT_EQ(member(member(e, "repository"), "entry_count"), Json::number_text("0"));

  platform::db::Pool* pool = db.pool();
  ASSERT_TRUE(pool);
  // The store writes through the fixture's pool, past the node, which has to pick the entries up
  // on its next request without a restart.
  meshd::chain::SQLSystemChainEntryStore store(*pool);
  auto ctx = platform::Context().with_timeout(30s);
  // Builds drafts that differ in type and payload only. The chain id is the same as the
  // system_root_block_id expected in bootstrap mode.
  auto draft = [](std::string kind, Json payload) {
    meshd::chain::SystemChainEntryDraft d;
    d.ChainID = "fff0000000000000";
    d.EntryType = std::move(kind);
    d.Payload = std::move(payload);
    d.CreatedAt = 1700000000;
    return d;
  };
  // The genesis draft goes first, because the first returned entry is later compared with
  // genesis_entry_hash.
  auto appended = store.AppendDrafts(
      ctx,
      {draft("NETWORK_GENESIS", Json::obj({{"network_id", "orvek-mainnet"}})),
       draft("SETTINGS_SNAPSHOT",
             Json::obj({{"settings", Json::obj({{"fees", Json::obj({{"wallet_transfer_fee", "25"}})}})}}))});
  ASSERT_TRUE(appended) << appended.error().message();

  // A batch that breaks on its second draft leaves neither entry nor event behind.
  auto broken =
      store.AppendDrafts(ctx, {draft("TOKEN_MINT", Json::object()),
                               draft("SETTINGS_UPDATE", Json::obj({{"settings", Json::obj({{"f", 0.5}})}}))});
  // The refusal alone does not show that the batch was undone; the counts below do. Had the first
  // draft been kept, they would find three entries and not two.
  ASSERT_FALSE(broken);

  auto conn = pool->acquire(ctx);
  ASSERT_TRUE(conn);
  // Both counts come from one statement and so from one snapshot. The second joins events to
  // entries by id, 'system_chain_' followed by the entry hash, so it counts events that name an
  // entry in the table.
  auto rows = conn->query(ctx,
                          "SELECT (SELECT count(*) FROM system_chain_entries),"
                          " (SELECT count(*) FROM relay_sync_events e JOIN system_chain_entries c"
                          "  ON e.event_id = 'system_chain_' || c.entry_hash)");
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::string((*rows)[0].text(0)), "2");
  EXPECT_EQ(std::string((*rows)[0].text(1)), "2");

  auto active = node.request("GET", "/network/system/state");
  ASSERT_EQ(active.status, 200) << active.body;
  Json a = parseBody(active);
  EXPECT_EQ(member(a, "status"), Json("active"));
  EXPECT_EQ(member(a, "source"), Json("system_chain_entries"));
  EXPECT_EQ(member(a, "genesis_entry_hash"), Json((*appended)[0].EntryHash));
  EXPECT_EQ(member(a, "settings_revision"), Json::number_text("2"));
  EXPECT_EQ(member(member(member(a, "active_settings"), "fees"), "wallet_transfer_fee"), Json("25"));
  EXPECT_EQ(member(member(a, "repository"), "entry_count"), Json::number_text("2"));
  // A changed tag is what makes a client holding the empty-chain answer receive the new state and
  // not a 304.
  EXPECT_NE(active.headers.get("ETag"), empty.headers.get("ETag"));

  auto settings = node.request("GET", "/network/settings");
  ASSERT_EQ(settings.status, 200);
  EXPECT_EQ(member(parseBody(settings), "source"), Json("system_chain_entries"));
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

TEST(ChainRoutes, FailedExpectationAnswers500) {
  // The node must start in spite of the mismatch, which shows in the answers to requests. The test
  // relies on "0000" not being the hash of the settings.
  MeshdProcess node(std::map<std::string, std::string>{{"RELAY_SYSTEM_CHAIN_EXPECT_SETTINGS_HASH", "0000"}});
  ASSERT_TRUE(node.start()) << node.log();
  for (auto path : {"/network/settings", "/network/system/state"}) {
    auto a = node.request("GET", path);
    EXPECT_EQ(a.status, 500) << path;
    // The body is compared byte for byte, with its key order and the closing newline.
    EXPECT_EQ(
        a.body,
        "{\"error\":\"system chain settings_hash does not match RELAY_SYSTEM_CHAIN_EXPECT_SETTINGS_HASH\","
        "\"error_code\":\"SYSTEM_CHAIN_EXPECT_SETTINGS_HASH_MISMATCH\"}\n");
    // An error must not outlive its cause in a cache, so it forbids storing and has no tag to
    // revalidate with.
    EXPECT_EQ(a.headers.get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_TRUE(a.headers.get("ETag").empty());
  }
}

}  // namespace
}  // namespace meshd_test
