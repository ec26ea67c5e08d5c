/*
 * Tests the settings code from the defaults and their environment inputs, through merging and
 * expectation checks on plain values, up to full resolution against a database. The fixtures unset
 * the bootstrap variables first, so the expected texts and hashes do not depend on the surrounding
 * environment. ResolutionTest adds a connected App and a store over its pool; its tests put
 * entries into the chain, resolve, and compare fields or JSON text. Revisions follow the order of
 * appending and start at 1, which the expected numbers rely on.
 */
#include "meshd/chain/settings.h"

#include <gtest/gtest.h>

#include "meshd/chain/chain_test_support.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/timefmt.h"

namespace meshd::chain {
namespace {

using namespace test_support;

// Has to name each variable that systemSettingsBootstrapFromEnv reads. One left out would let a
// value from outside change the expected defaults and their hash.
constexpr const char* kBootstrapKeys[] = {
    "NETWORK_ID",
    "NETWORK_SYSTEM_ROOT_BLOCK_ID",
    "NETWORK_SYSTEM_GENESIS_ENTRY_HASH",
    "NETWORK_SYSTEM_SETTINGS_REVISION",
    "DEV_FUND_WALLET_IDS",
    "DEV_FUND_WALLET_ID",
    "PENALTY_WALLET_ID",
    "STORAGE_LEASE_ESCROW_WALLET_ID",
};

// The default settings written out by hand from the settings table, in canonical form.
constexpr std::string_view kDefaultSettings =
    R"({"fees":{"relay_join_fee":"100000000000000","service_join_fee":"10000000000000",)"
    R"("storage_append_per_entry":"10000","storage_join_fee":"100000000000000","storage_lease_block_day":"1000",)"
    R"("storage_read_per_block":"1000","storage_write_per_block":"10000","vote_acceleration_day_price":"200000000000",)"
    R"("wallet_transfer_fee":"0"},"governance":{"group_weights_ppm":{"relay":225000,"service":100000,)"
    R"("storage":225000,"wallet":450000},"min_wallet_cast_power_units":"10000000000000","quorum_ppm":{"relay":1,)"
    R"("service":1,"storage":1,"wallet":1},"thresholds_ppm":{"block_delete_or_blocklist":500001,)"
    R"("default_simple_majority":500001,"dev_fund_wallet_change":700001,"emergency_ratification":500001,)"
    R"("node_approve":500001,"service_approve":500001,"settings_update":500001,"token_mint":666667,)"
    R"("wallet_action_block":600000},"uptime_decay":{"half_life_days":90},"vote_deposits":{)"
    R"("block_delete_or_blocklist":"10000000000","dev_fund_wallet_change":"5000000000000",)"
    R"("emergency_ratification":"0","node_approve":"0","service_approve":"0","settings_update":"100000000000",)"
    R"("token_mint":"1000000000000","wallet_action_block":"25000000000"}},"network":{"genesis_entry_hash":null,)"
    R"("network_id":"orvek-mainnet","system_root_block_id":"fff0000000000000"},"qor":{"internal_decimals":9,)"
    R"("public_transfer_decimals":8,"public_transfer_quantum_units":10},"wallets":{"dev_fund_wallets":null,)"
    R"("penalty_wallet":null,"storage_lease_escrow_wallet":null}})";

// Starts each test with the bootstrap variables unset. Tests that need values set them through a
// guard of their own on top of this one.
class SettingsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto k : kBootstrapKeys) env_.unset(k);
  }
  frame::test_support::EnvGuard env_;
};

// Compares the defaults with a separately written text, so a slip in a number, a key or a null
// shows up here. An intended change to the defaults needs the same change in that text.
TEST_F(SettingsEnv, BootstrapDefaults) {
  auto st = bootstrapSystemSettingsState(systemSettingsBootstrapFromEnv());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(frame::canonicalJSON(st->ActiveSettings).value(), kDefaultSettings);
  // Ties the hash to SHA3-256 over the canonical text, so a different hash function fails here
  // even when the dictionary is unchanged.
  EXPECT_EQ(st->SettingsHash, platform::crypto::sha3_256Hex(kDefaultSettings));
  // Compared as whole text, so the order of the outer keys counts, and source_proposal_id and
  // effective_at must be missing because they are empty.
  EXPECT_EQ(jsonText(st->toJSON()),
            R"({"status":"bootstrap","source":"bootstrap_defaults","network_id":"orvek-mainnet",)"
            R"("system_root_block_id":"fff0000000000000","genesis_entry_hash":null,"settings_revision":1,)"
            R"("settings_hash":")" +
                st->SettingsHash + R"(","active_settings":)" + jsonText(st->ActiveSettings) +
                R"(,"repository":{"type":"bootstrap","read_only":true,"entry_count":0}})");
}

// Revisions 0, -3 and "letters" come out as 1, while a padded 7 stays 7. A blank list variable
// gives way to the single one, so "c,,d" yields c and d, but a lone comma is not blank and yields
// null. A blank root block id falls back to the built-in one.
TEST_F(SettingsEnv, BootstrapInputsFromTheEnvironment) {
  // An empty wallets or network text leaves that section unchecked; the revision is compared in
  // each case.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    int64_t revision;
    std::string wallets;  // the "wallets" section
    std::string network;  // the "network" section
  } cases[] = {
      {{{"NETWORK_SYSTEM_SETTINGS_REVISION", "0"}},
       1,
       R"({"dev_fund_wallets":null,"penalty_wallet":null,"storage_lease_escrow_wallet":null})",
       R"({"genesis_entry_hash":null,"network_id":"orvek-mainnet","system_root_block_id":"fff0000000000000"})"},
      {{{"NETWORK_SYSTEM_SETTINGS_REVISION", "-3"}}, 1, "", ""},
      {{{"NETWORK_SYSTEM_SETTINGS_REVISION", "letters"}}, 1, "", ""},
      {{{"NETWORK_SYSTEM_SETTINGS_REVISION", " 7 "}}, 7, "", ""},
      {{{"DEV_FUND_WALLET_IDS", "a, ,  b ,a"}, {"DEV_FUND_WALLET_ID", "ignored"}},
       1,
       R"({"dev_fund_wallets":["a","b","a"],"penalty_wallet":null,"storage_lease_escrow_wallet":null})",
       ""},
      {{{"DEV_FUND_WALLET_IDS", "  "},
        {"DEV_FUND_WALLET_ID", "c,,d"},
        {"PENALTY_WALLET_ID", " p "},
        {"STORAGE_LEASE_ESCROW_WALLET_ID", "e"}},
       1,
       R"({"dev_fund_wallets":["c","d"],"penalty_wallet":"p","storage_lease_escrow_wallet":"e"})",
       ""},
      {{{"DEV_FUND_WALLET_IDS", ","}},
       1,
       R"({"dev_fund_wallets":null,"penalty_wallet":null,"storage_lease_escrow_wallet":null})",
       ""},
      {{{"NETWORK_ID", " testnet "},
        {"NETWORK_SYSTEM_ROOT_BLOCK_ID", "  "},
        {"NETWORK_SYSTEM_GENESIS_ENTRY_HASH", " g "}},
       1,
       "",
       R"({"genesis_entry_hash":"g","network_id":"testnet","system_root_block_id":"fff0000000000000"})"},
  };
  for (const auto& c : cases) {
    // Lives for one pass only, so a case's variables are gone before the next. The penalty wallet
    // "p", for example, must not reach the following case, which expects null.
    frame::test_support::EnvGuard local;
    for (const auto& [k, v] : c.env) local.set(k, v);
    auto st = bootstrapSystemSettingsState(systemSettingsBootstrapFromEnv());
    ASSERT_TRUE(st);
    SCOPED_TRACE(c.env.front().first + "=" + c.env.front().second);
    EXPECT_EQ(st->SettingsRevision, c.revision);
    if (!c.wallets.empty()) {
      // The canonical form sorts the keys, so the expected texts list them alphabetically and not
      // in the order toJSON writes them.
      EXPECT_EQ(frame::canonicalJSON(st->ActiveSettings["wallets"]).value(), c.wallets);
    }
    if (!c.network.empty()) {
      EXPECT_EQ(frame::canonicalJSON(st->ActiveSettings["network"]).value(), c.network);
      EXPECT_EQ(st->NetworkID, st->ActiveSettings["network"]["network_id"].as_string());
    }
  }
}

// Beyond plain merging, the cases show that an empty list replaces a full one, that null replaces
// a dictionary without removing its key, and that text and dictionary replace each other in both
// directions. A null base counts as empty, and a list as patch leaves the base as it was.
TEST(MergeSettings, DictionariesMergeEverythingElseReplaces) {
  struct Case {
    std::string base, patch, want;
  } cases[] = {
      {R"({"fees":{"a":"1","b":"2"},"x":1})", R"({"fees":{"b":"3"}})", R"({"fees":{"a":"1","b":"3"},"x":1})"},
      {R"({"w":{"list":["a","b"]}})", R"({"w":{"list":[]}})", R"({"w":{"list":[]}})"},
      {R"({"g":{"q":{"relay":1}}})", R"({"g":{"q":null}})", R"({"g":{"q":null}})"},
      {R"({"g":"text"})", R"({"g":{"k":1}})", R"({"g":{"k":1}})"},
      {R"({"g":{"k":1}})", R"({"g":"text"})", R"({"g":"text"})"},
      {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"d":3,"e":4}},"n":null})",
       R"({"a":{"b":{"c":1,"d":3,"e":4}},"n":null})"},
      {R"({"a":1})", "{}", R"({"a":1})"},
      {"null", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", "[1]", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    Json base = parseJSON(c.base), patch = parseJSON(c.patch);
    // Taken before the merge, so that a change to either argument would show in the comparisons
    // below.
    Json baseCopy = base, patchCopy = patch;
    Json out = mergeSettings(base, patch);
    EXPECT_EQ(jsonText(out), c.want) << c.base << " + " << c.patch;
    EXPECT_EQ(base, baseCopy);
    EXPECT_EQ(patch, patchCopy);
  }
  // The result shares nothing with the patch.
  Json patch = parseJSON(R"({"n":{"deep":[1]}})");
  Json out = mergeSettings(Json::object(), patch);
  // The change is made deep inside the result: with a shallow copy the added 2 would turn up in
  // the patch as well.
  out["n"]["deep"].push_back(2);
  EXPECT_EQ(jsonText(patch), R"({"n":{"deep":[1]}})");
}

// Several cases break more than one expectation to pin the order of the checks: required source,
// expected source, genesis hash, settings hash. With "g2" and "y" both wrong, only the genesis
// mismatch is reported.
TEST(SettingsExpectations, FirstFailingCheckWins) {
  systemSettingsState st;
  st.Source = "system_chain_entries";
  st.GenesisEntryHash = "g1";
  st.SettingsHash = "h1";
  // Has no genesis hash, which lets one case show that an absent hash fails an expected one.
  systemSettingsState bootstrap;
  bootstrap.Source = "bootstrap_defaults";
  struct Case {
    // Filled by position: source, RequireDB, expected genesis hash, expected settings hash,
    // expected source. This is not the order in which the checks run.
    frame::SystemChainConfig cfg;
    const systemSettingsState* state;
    std::string code, message;
  } cases[] = {
      {{"db", false, "", "", ""}, &st, "", ""},
      {{"db", true, "g1", "h1", "system_chain_entries"}, &st, "", ""},
      {{"bootstrap", true, "", "", ""},
       &bootstrap,
       "SYSTEM_CHAIN_DB_EMPTY",
       "system chain db source is required but active source is bootstrap_defaults"},
      {{"db", true, "x", "y", "bootstrap_defaults"},
       &bootstrap,
       "SYSTEM_CHAIN_DB_EMPTY",
       "system chain db source is required but active source is bootstrap_defaults"},
      {{"db", false, "x", "y", "bootstrap_defaults"},
       &st,
       "SYSTEM_CHAIN_EXPECT_SOURCE_MISMATCH",
       "expected system source bootstrap_defaults, got system_chain_entries"},
      {{"db", false, "g2", "y", ""},
       &st,
       "SYSTEM_CHAIN_EXPECT_GENESIS_HASH_MISMATCH",
       "system chain genesis_entry_hash does not match RELAY_SYSTEM_CHAIN_EXPECT_GENESIS_HASH"},
      {{"db", false, "g1", "", ""},
       &bootstrap,
       "SYSTEM_CHAIN_EXPECT_GENESIS_HASH_MISMATCH",
       "system chain genesis_entry_hash does not match RELAY_SYSTEM_CHAIN_EXPECT_GENESIS_HASH"},
      {{"db", false, "g1", "h2", ""},
       &st,
       "SYSTEM_CHAIN_EXPECT_SETTINGS_HASH_MISMATCH",
       "system chain settings_hash does not match RELAY_SYSTEM_CHAIN_EXPECT_SETTINGS_HASH"},
  };
  for (const auto& c : cases) {
    auto err = validateSystemChainStateExpectations(c.cfg, *c.state);
    // Each failure of this function carries a code, so an empty one stands for a case that must
    // pass.
    if (c.code.empty()) {
      EXPECT_FALSE(err) << err->message;
      continue;
    }
    ASSERT_TRUE(err) << c.code;
    EXPECT_EQ(err->code, c.code);
    EXPECT_EQ(err->message, c.message);
  }
}

// Adds a database to the cleared environment. Tests built on it need a working connection, and
// each works on the chain with the built-in root block id.
class ResolutionTest : public SettingsEnv {
 protected:
  void SetUp() override {
    // The override replaces the base version, so without this call the bootstrap variables would
    // keep their outside values.
    SettingsEnv::SetUp();
    connect(app_, "chain_settings");
    // A fatal failure inside connect leaves only connect itself, so SetUp has to stop on its own
    // before it uses a pool that may be missing.
    if (HasFatalFailure()) return;
    store_.emplace(*app_.hotPool());
  }
  // Stores the drafts in one call, and their order sets their revisions. A failed ASSERT_TRUE ends
  // only this helper; the calling test goes on.
  void append(std::vector<SystemChainEntryDraft> drafts) {
    auto r = store_->AppendDrafts(ctx(), drafts);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The default of 0 means now. The environment is read on each call, so variables set in the
  // middle of a test take effect. ASSERT_TRUE cannot be used in a function that returns a value,
  // so a failure is recorded and an empty state returned, on which the caller's own checks can
  // still run.
  systemSettingsState resolve(int64_t at = 0) {
    auto st = systemSettingsStateFromStore(ctx(), *store_, at, systemSettingsBootstrapFromEnv());
    EXPECT_TRUE(st) << st.error().message();
    return st ? *st : systemSettingsState();
  }
  std::string fees(const systemSettingsState& st) { return jsonText(*st.ActiveSettings.find("fees")); }

  // store_ is built over the pool of app_, so app_ is declared first and thus destroyed last.
  frame::App app_;
  std::optional<SQLSystemChainEntryStore> store_;
};

// Both routes start from the same defaults, so the hashes must agree; the source and the
// repository details tell the two apart.
TEST_F(ResolutionTest, EmptyChainFallsBackToTheDefaults) {
  auto st = resolve();
  auto boot = bootstrapSystemSettingsState(systemSettingsBootstrapFromEnv()).value();
  EXPECT_EQ(st.Status, "bootstrap");
  EXPECT_EQ(st.Source, "system_chain_entries_empty_fallback");
  EXPECT_EQ(st.SettingsHash, boot.SettingsHash);
  EXPECT_EQ(st.SettingsRevision, 1);
  EXPECT_FALSE(st.GenesisEntryHash);
  EXPECT_EQ(jsonText(st.Repository->toJSON()), R"({"type":"sql","read_only":false,"entry_count":0})");
}

// The drafts get revisions 1 to 7. Updates 3 and 4 lie below the snapshot at 5 and are skipped, 6
// took effect a minute ago and is merged, and 7 is an hour away and stays out. That is why
// wallet_transfer_fee still has its default of 0 in the first resolution, not 3, 4 or 7.
TEST_F(ResolutionTest, SnapshotThenLaterUpdatesInRevisionOrder) {
  int64_t now = nowUnix();
  append(
      {draft("fff0000000000000", "NETWORK_GENESIS", R"({"genesis_entry_hash":"ignored"})"),
       draft("fff0000000000000", "TOKEN_MINT", "{}"),
       draft("fff0000000000000", "SETTINGS_UPDATE",
             R"({"vote_id":"v3","settings":{"fees":{"wallet_transfer_fee":"3"}}})"),
       draft("fff0000000000000", "SETTINGS_UPDATE", R"({"settings":{"fees":{"wallet_transfer_fee":"4"}}})"),
       draft("fff0000000000000", "SETTINGS_SNAPSHOT",
             R"({"settings":{"fees":{"storage_read_per_block":"5"}}})"),
       draft("fff0000000000000", "SETTINGS_UPDATE",
             R"({"vote_id":" v6 ","settings":{"fees":{"storage_lease_block_day":"6"}}})", 1000, now - 60),
       draft("fff0000000000000", "SETTINGS_UPDATE", R"({"settings":{"fees":{"wallet_transfer_fee":"7"}}})",
             1000, now + 3600)});
  // The expected value is the stored entry's own hash; the "ignored" in the payload must not
  // appear in its place.
  auto genesisHash =
      store_->ListEntries(ctx(), {"fff0000000000000", {"NETWORK_GENESIS"}, 0}).value()[0].EntryHash;

  auto st = resolve();
  EXPECT_EQ(st.Status, "active");
  EXPECT_EQ(st.Source, "system_chain_entries");
  EXPECT_EQ(st.GenesisEntryHash, genesisHash);
  EXPECT_EQ(st.SettingsRevision, 6);
  // The padded " v6 " comes out trimmed, and v3 does not appear because its update was skipped.
  EXPECT_EQ(st.SourceProposalID, "v6");
  EXPECT_EQ(st.EffectiveAt, frame::unixRFC3339(now - 60));
  // The genesis entry, the snapshot and update 6 make three; the mint, the skipped updates and the
  // future one are not counted.
  EXPECT_EQ(st.Repository->EntryCount, 3);
  auto fees = this->fees(st);
  EXPECT_NE(fees.find(R"("wallet_transfer_fee":"0")"), std::string::npos) << fees;
  EXPECT_NE(fees.find(R"("storage_read_per_block":"5")"), std::string::npos) << fees;
  EXPECT_NE(fees.find(R"("storage_lease_block_day":"6")"), std::string::npos) << fees;
  EXPECT_NE(fees.find(R"("storage_write_per_block":"10000")"), std::string::npos) << fees;
  EXPECT_EQ(st.SettingsHash, frame::canonicalHash(st.ActiveSettings).value());

  // Two hours on, the scheduled update has come.
  auto later = resolve(now + 7200);
  EXPECT_EQ(later.SettingsRevision, 7);
  EXPECT_NE(this->fees(later).find(R"("wallet_transfer_fee":"7")"), std::string::npos);
  // Update 7 names no vote, so the id from update 6 stands although 7 is the last one merged.
  EXPECT_EQ(later.SourceProposalID, "v6");
  EXPECT_EQ(later.Repository->EntryCount, 4);

  // A revision input above the chain wins.
  frame::test_support::EnvGuard local;
  // The chain stands at 6 for this moment, so 9 is reported without any further entry being
  // merged.
  local.set("NETWORK_SYSTEM_SETTINGS_REVISION", "9");
  EXPECT_EQ(resolve().SettingsRevision, 9);
}

// Without a snapshot the base revision is 0, so both updates are merged. An empty list and a null
// must replace the defaults, and the numeric vote id 12 must come out as text.
TEST_F(ResolutionTest, PatchesMergeIntoTheSettings) {
  append(
      {draft("fff0000000000000", "SETTINGS_UPDATE",
             R"({"vote_id":12,"settings":{"wallets":{"dev_fund_wallets":[]},)"
             R"("governance":{"quorum_ppm":null}}})"),
       draft("fff0000000000000", "SETTINGS_UPDATE", R"({"custom":{"k":1},"settings":"not a dictionary"})")});
  auto st = resolve();
  EXPECT_EQ(st.Status, "active");
  EXPECT_EQ(st.SourceProposalID, "12");
  // Updates alone make the state active; with neither a genesis entry nor a configured hash, the
  // genesis hash stays absent.
  EXPECT_FALSE(st.GenesisEntryHash);
  EXPECT_EQ(jsonText(st.ActiveSettings["wallets"]["dev_fund_wallets"]), "[]");
  EXPECT_TRUE(st.ActiveSettings["governance"]["quorum_ppm"].is_null());
  // Setting quorum_ppm to null must leave its neighbours in governance in place.
  EXPECT_NE(st.ActiveSettings["governance"].find("thresholds_ppm"), nullptr);
  // Without a settings dictionary the whole payload is merged.
  EXPECT_EQ(jsonText(st.ActiveSettings["custom"]), R"({"k":1})");
  // Since the payload is merged whole, its "settings" text lands as an ordinary top-level key.
  EXPECT_EQ(jsonText(st.ActiveSettings["settings"]), R"("not a dictionary")");
  EXPECT_EQ(st.Repository->EntryCount, 2);
}

TEST_F(ResolutionTest, AnUnhashablePatchFailsTheResolution) {
  // Stored straight into the table: sealing itself would refuse the fraction.
  execSQL(app_,
          "INSERT INTO system_chain_entries (entry_id, chain_id, entry_type, revision, payload_json, "
          "payload_hash,"
          " entry_hash, created_at) VALUES ('x', 'fff0000000000000', 'SETTINGS_UPDATE', 1,"
          " '{\"settings\":{\"fee\":1.5}}', 'p', 'h', now())");
  // Called directly because resolve would record the expected error as a test failure.
  auto st = systemSettingsStateFromStore(ctx(), *store_, 0, systemSettingsBootstrapFromEnv());
  ASSERT_FALSE(st);
  // The canonical form's own message must come through unchanged, with no partly merged state
  // beside it.
  EXPECT_EQ(st.error().message(), "canonical JSON does not accept float values");
}

// The cases cover both ways to choose bootstrap, the database with and without a pool, and an
// unknown source. In the third, state and error are both present, because a failed expectation
// does not withhold the state.
TEST_F(ResolutionTest, NodeAccessorBySource) {
  struct Case {
    std::string source;
    bool pool;
    bool requireDB;
    bool wantState;
    std::string status, code, message;
  } cases[] = {
      {"", false, false, true, "bootstrap", "", ""},
      {"bootstrap", false, false, true, "bootstrap", "", ""},
      {"bootstrap", false, true, true, "bootstrap", "SYSTEM_CHAIN_DB_EMPTY",
       "system chain db source is required but active source is bootstrap_defaults"},
      {"db", false, false, false, "", "SYSTEM_CHAIN_DB_REQUIRED_MISSING",
       "system chain db source requires configured database"},
      {"db", true, false, true, "bootstrap", "", ""},
      {"chain", true, false, false, "", "", "unsupported system chain source"},
  };
  for (const auto& c : cases) {
    // A new App for each case, so that a pool or store from one case cannot serve the next.
    frame::App app;
    app.cfg.SystemChain.Source = c.source;
    app.cfg.SystemChain.RequireDB = c.requireDB;
    if (c.pool) {
      connect(app, "chain_accessor");
      // Comes after the source is set, because newState decides by it whether to make the store.
      app.chain = newState(app);
      ASSERT_EQ(bool(app.chain->systemChainStore), c.source == "db");
    }
    auto r = networkSystemState(app, ctx());
    SCOPED_TRACE(c.source);
    EXPECT_EQ(bool(r.state), c.wantState);
    if (r.state) {
      EXPECT_EQ(r.state->Status, c.status);
    }
    // Judged by the message and not the code, since the error for an unknown source has an empty
    // code.
    EXPECT_EQ(bool(r.error), !c.message.empty());
    if (r.error) {
      EXPECT_EQ(r.error->code, c.code);
      EXPECT_EQ(r.error->message, c.message);
    }
  }
  // Source "db" without the App's store builds one over the hot pool on the spot.
  app_.cfg.SystemChain.Source = "db";
  // The genesis entry turns the source into "system_chain_entries", which shows that the store
  // made on the spot reads the same chain.
  append({draft("fff0000000000000", "NETWORK_GENESIS", "{}")});
  auto r = networkSystemState(app_, ctx());
  ASSERT_TRUE(r.state);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.state->Source, "system_chain_entries");
  // The store is only made for the "db" source.
  frame::App boot;
  boot.cfg.SystemChain.Source = "bootstrap";
  // With a pool present, the missing store can only be due to the source.
  connect(boot, "chain_accessor_boot");
  boot.chain = newState(boot);
  EXPECT_FALSE(boot.chain->systemChainStore);
}

}  // namespace
}  // namespace meshd::chain
