/*
 * Covers the governance event payloads as pure functions and then their way into the log through
 * real appends to a database. The payload tests compare whole canonical texts, so an added, lost
 * or renamed field shows up as a difference. The database tests share a fixture that connects the
 * App and builds an entry store on its pool; they append drafts and then query the log, the heads
 * and the chain. Between them they show which entries make no event, how an event's hash is put
 * together, and that a repeated event adds no row.
 */
#include "meshd/chain/governance_events.h"

#include <gtest/gtest.h>

#include "meshd/chain/chain_test_support.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/peer_urls.h"

namespace meshd::chain {
namespace {

using namespace test_support;

TEST(GovernanceEvents, ChangedSettingKeys) {
  // The second case shows the byte order, in which "B" comes before the lower-case keys, and that
  // a list or a null counts as a value with a path of its own.
  struct Case {
    std::string settings;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"a":1,"b":{"d":true,"c":{}}})", {"a", "b.d"}},
      {R"({"z":[1],"fees":{"x":"1","y":null},"B":"t"})", {"B", "fees.x", "fees.y", "z"}},
      {R"([1,2])", {}},
      {"null", {}},
      {"{}", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(governanceChangedSettingKeys(parseJSON(c.settings)), c.want) << c.settings;
}

TEST(GovernanceEvents, ConfigActivatedPayload) {
  frame::test_support::EnvGuard env;
  // A blank name is expected to count as unset, so both payloads carry the default network id.
  env.set("NETWORK_ID", "  ");
  // The first payload tests the lenient reads: a padded vote id is trimmed, a blank config hash
  // gives way to the entry hash, the number 12 becomes "12" and an object in place of a hash
  // becomes "". The second has a numeric vote id and settings that are a list, which give "7" and
  // no changed keys.
  struct Case {
    std::string payload;
    std::optional<int64_t> effective;
    std::string want;  // with EH for the entry hash
  } cases[] = {
      {R"({"vote_id":" v1 ","config_hash":"  ","previous_config_hash":12,"source_result_hash":{"x":1},)"
       R"("settings":{"a":1,"b":{"d":true,"c":{}}}})",
       std::nullopt,
       R"({"certificate_id":"EH","changed_keys":["a","b.d"],"config_epoch":3,"config_hash":"EH","effective_at":null,)"
       R"("network_id":"orvek-mainnet","previous_config_hash":"12","protocol":"v3",)"
       R"("schema":"orvek.network.config-activated.v1","source_proposal_id":"v1","source_result_hash":""})"},
      {R"({"vote_id":7,"config_hash":" c9 ","previous_config_hash":"p","source_result_hash":"r","settings":[1]})",
       1893456000,
       R"({"certificate_id":"EH","changed_keys":[],"config_epoch":3,"config_hash":"c9",)"
       R"("effective_at":"2030-01-01T00:00:00Z","network_id":"orvek-mainnet","previous_config_hash":"p",)"
       R"("protocol":"v3","schema":"orvek.network.config-activated.v1","source_proposal_id":"7",)"
       R"("source_result_hash":"r"})"},
  };
  for (const auto& c : cases) {
    auto e = BuildSystemChainEntry("c", "SETTINGS_UPDATE", 3, parseJSON(c.payload), std::nullopt, 1,
                                   c.effective, std::nullopt, std::nullopt, "");
    ASSERT_TRUE(e);
    std::string want = c.want;
    // The entry hash is known only once the entry is built, so each EH in the expected text is
    // replaced here, one per pass.
    for (size_t p; (p = want.find("EH")) != std::string::npos;) want.replace(p, 2, e->EntryHash);
    EXPECT_EQ(frame::canonicalJSON(governanceConfigActivatedEventPayload(*e)).value(), want);
  }
}

TEST(GovernanceEvents, ProposalFinalizedPayload) {
  // Some members are there to be dropped or replaced: "groups" and "final_ppm" must vanish, and
  // the certificate id "old" must give way to the argument. An effective time of 0 must become
  // null, and the missing COMPLAINT option an empty text. The finalized time is 60 seconds after
  // the end, hence 00:01:00.
  auto full = governanceProposalFinalizedEventPayload(
      parseJSON(
          R"({"vote_id":"v1","result_hash":"rh","network_id":"net","snapshot_hash":"sh","policy_hash":"ph",)"
          R"("action_hash":"ah","ends_at_unix":1893456000,"finalized_at_unix":1893456060,)"
          R"("activation_mode":"immediate","effective_at_unix":0,"quorum_met":true,)"
          R"("eligible_power_units":"100","participating_power_units":"60",)"
          R"("power_by_option_units":{"YES":"50","NO":"10","ABSTAIN":"0"},"certificate_id":"old",)"
          R"("status":"passed","outcome":"YES_PASSED","groups":{},"final_ppm":{},)"
          R"("early_finality":{"mode":"irreversible_yes","locked_yes_groups":["relay","wallet"],)"
          R"("guaranteed_yes_weight_ppm":675000,"active_weight_ppm":1000000,"guaranteed_yes_ppm":675000,)"
          R"("threshold_ppm":500001,"proof_hash":"pf"}})"),
      "entry-hash");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(
      frame::canonicalJSON(*full).value(),
      R"({"abstain_power":"0","action_hash":"ah","activation_mode":"immediate","certificate_id":"entry-hash",)"
      R"("complaint_power":"","early_finality":{"active_weight_ppm":1000000,"guaranteed_yes_ppm":675000,)"
      R"("guaranteed_yes_weight_ppm":675000,"locked_yes_groups":["relay","wallet"],"mode":"irreversible_yes",)"
      R"("proof_hash":"pf","threshold_ppm":500001},"effective_at":null,"eligible_power":"100",)"
      R"("ends_at":"2030-01-01T00:00:00Z","finalized_at":"2030-01-01T00:01:00Z","network_id":"net",)"
      R"("no_power":"10","outcome":"passed","outcome_code":"YES_PASSED","participating_power":"60",)"
      R"("policy_hash":"ph","power_by_option_units":{"ABSTAIN":"0","NO":"10","YES":"50"},)"
      R"("proposal_id":"v1","protocol":"v3","quorum_met":true,"required_user_action":false,)"
      R"("result_hash":"rh","schema":"orvek.governance.proposal-finalized.v1","snapshot_hash":"sh",)"
      R"("yes_power":"50"})");

  // With nearly everything missing the payload is still built: a required time turns into empty
  // text, the power map into null, and the early finality key is absent.
  auto sparse = governanceProposalFinalizedEventPayload(parseJSON(R"({"vote_id":"v2"})"), "e");
  ASSERT_TRUE(sparse);
  EXPECT_EQ((*sparse)["ends_at"], Json(""));
  EXPECT_TRUE((*sparse)["power_by_option_units"].is_null());
  EXPECT_EQ((*sparse)["yes_power"], Json(""));
  EXPECT_FALSE(sparse->contains("early_finality"));

  // Each input has a single member of the wrong type, or is no object at all. The number 5 as an
  // option's power is refused because powers must be text.
  for (auto bad :
       {R"("text")", R"({"quorum_met":"yes"})", R"({"ends_at_unix":"soon"})",
        R"({"power_by_option_units":{"YES":5}})", R"({"early_finality":{"locked_yes_groups":"relay"}})"}) {
    EXPECT_FALSE(governanceProposalFinalizedEventPayload(parseJSON(bad), "e")) << bad;
  }
}

class GovernanceEventLog : public ::testing::Test {
 protected:
  // The URL is set before an entry is written because the event writer reads it on each call. A
  // fatal failure inside connect returns only from that helper, so SetUp has to test for it before
  // it uses the pool.
  void SetUp() override {
    env_.set("RELAY_PUBLIC_URL", "relay-g.example");
    connect(app_, "chain_gov_events");
    if (HasFatalFailure()) return;
    store_.emplace(*app_.hotPool());
  }
  // Reduces the store's result to a status, so that tests can assert on success alone.
  platform::Status append(std::vector<SystemChainEntryDraft> drafts) {
    auto r = store_->AppendDrafts(ctx(), drafts);
    if (!r) return platform::fail(r.error());
    return {};
  }
  std::string q(const std::string& sql) { return queryText(app_, sql); }

  // The order of these members matters: they are destroyed in reverse, so the store goes before
  // the App whose pool it was built on, and the environment is restored last.
  frame::test_support::EnvGuard env_;
  frame::App app_;
  std::optional<SQLSystemChainEntryStore> store_;
};

TEST_F(GovernanceEventLog, SettingsUpdatesInEffectActivateConfig) {
  int64_t now = nowUnix();
  // Each draft misses an event for its own reason: it takes effect 30 seconds from now, its vote
  // id is blank, it has no vote id, or its type is not a governance one.
  ASSERT_TRUE(append({draft("c", "SETTINGS_UPDATE", R"({"vote_id":"later","settings":{}})", 1, now + 30),
                      draft("c", "SETTINGS_UPDATE", R"({"vote_id":"   ","settings":{}})"),
                      draft("c", "SETTINGS_UPDATE", R"({"settings":{"a":1}})"),
                      draft("c", "TOKEN_MINT", R"({"vote_id":"v0"})")}));
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_log"), "0");
  // An effective time equal to the current second is already in effect. The four entries above
  // took the first revisions, so the two events carry epochs 5 and 6.
  ASSERT_TRUE(
      append({draft("c", "SETTINGS_UPDATE", R"({"vote_id":"v1","settings":{"fees":{"x":"1"}}})", 1, now)}));
  ASSERT_TRUE(append({draft("c", "SETTINGS_UPDATE", R"({"vote_id":"v2","settings":{}})")}));

  // The environment holds a bare host name, while the peer id and the stored URL are those of its
  // normal form with scheme and trailing slash.
  std::string peer = frame::stableRelayPeerID("https://relay-g.example/");
  EXPECT_EQ(
      q("SELECT event_domain, operation_id, lifecycle_state, source_peer_id = '" + peer +
        "', source_relay_url, payload->>'config_epoch' FROM relay_event_log ORDER BY event_id"),
      "config,v1,activated,t,https://relay-g.example/,5;config,v2,activated,t,https://relay-g.example/,6");
  // Identity: the hash over domain, logical hash, operation and payload hash.
  auto conn = app_.hotPool()->acquire(ctx());
  auto rows = conn->query(ctx(),
                          "SELECT event_hash, payload::text, payload_hash, operation_id FROM relay_event_log"
                          " ORDER BY event_id LIMIT 1");
  ASSERT_TRUE(rows && rows->size() == 1);
  // A jsonb column does not keep the text it was given, so the payload is parsed and brought back
  // to canonical form before its hash is compared.
  Json payload = parseJSON((*rows)[0].text(1));
  std::string payloadHash = frame::canonicalHash(payload).value();
  EXPECT_EQ((*rows)[0].text(2), payloadHash);
  std::string entryHash = payload["certificate_id"].as_string();
  // Builds the identity by hand from its four parts, so a change to the recipe in the event writer
  // fails here.
  EXPECT_EQ((*rows)[0].text(0), frame::canonicalHash(Json::obj({{"domain", "config"},
                                                                {"logical_hash", entryHash},
                                                                {"operation_id", "v1"},
                                                                {"payload_hash", payloadHash}}))
                                    .value());
  // Both events belong to the config domain of one peer, so a single head is expected, and it must
  // point at the second event.
  EXPECT_EQ(q("SELECT peer_id = '" + peer +
              "', event_domain, last_event_id = (SELECT max(event_id) FROM relay_event_log),"
              " last_event_hash = (SELECT event_hash FROM relay_event_log ORDER BY event_id DESC LIMIT 1)"
              " FROM relay_event_heads"),
            "t,config,t,t");
}

TEST_F(GovernanceEventLog, FinalizedVotesAreCertifiedOnceAndMissingTablesWriteNothing) {
  ASSERT_TRUE(append({draft("c", "VOTE_FINALIZED",
                            R"({"vote_id":"v1","result":{"vote_id":"v1","result_hash":"rh",)"
                            R"("status":"passed","outcome":"YES_PASSED","quorum_met":true}})")}));
  EXPECT_EQ(
      q("SELECT event_domain, operation_id, lifecycle_state, payload->>'certificate_id' = (SELECT entry_hash"
        " FROM system_chain_entries) FROM relay_event_log"),
      "governance,v1,certified,t");
  // Writing the same event again adds no row; the head still points at it.
  auto entry = store_->ListEntries(ctx(), {"c", {}, 0}).value()[0];
  // The writer is called directly with the stored entry, in a transaction of its own, because
  // another append would make a new entry with another hash and thus another event.
  auto conn = app_.hotPool()->acquire(ctx());
  auto tx = conn->begin(ctx());
  // The same entry gives the same payload and event hash, so the insert meets the existing row and
  // does nothing, yet the call still succeeds.
  ASSERT_TRUE(appendGovernanceProtocolEventTx(ctx(), *tx, entry));
  ASSERT_TRUE(tx->commit(ctx()));
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_log"), "1");
  EXPECT_EQ(q("SELECT count(*), max(last_event_hash) = (SELECT event_hash FROM relay_event_log) FROM "
              "relay_event_heads"),
            "1,t");

  // Taking away one of the two tables is enough to stop event writing, although the log itself is
  // still there.
  execSQL(app_, "ALTER TABLE relay_event_heads RENAME TO relay_event_heads_away");
  // The second draft's result is a text, which the payload builder refuses. That the append
  // succeeds shows that the table check comes before the payload is built.
  ASSERT_TRUE(append({draft("c", "SETTINGS_UPDATE", R"({"vote_id":"v9","settings":{}})"),
                      draft("c", "VOTE_FINALIZED", R"({"vote_id":"v2","result":"not even an object"})")}));
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_log"), "1");
  // One entry from the start of the test and the two just appended: the chain grows even when no
  // event is written.
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries"), "3");
}

}  // namespace
}  // namespace meshd::chain
