// The console's dashboard, nodes and money views on a running node over the
// harness database, logged in as an operator.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/writer.h"
#include "support/app_database.h"
#include "support/meshd_db_fixture.h"

namespace {

using meshd_test::Answer;
using meshd_test::member;
using meshd_test::parseBody;
using platform::json::Json;
using ViewHeaders = std::vector<std::pair<std::string, std::string>>;

// The node's token and the password that startNode posts. It goes into the JSON body unescaped, so
// it must hold no quote or backslash.
constexpr const char* kViewsToken = "operator-token-views-0123456789";

// Used mostly for failure messages, so a value that cannot be written turns into a marker text and
// the test can go on reporting.
std::string viewsJSON(const Json& v) {
  return platform::json::dump(v).value_or("<unwritable>");
}
// A string yields its bare text and anything else its JSON, so the number 5 and the string "5"
// both compare equal to "5", and a null reads as "null". Tests that care about the type check it
// separately.
std::string viewsText(const Json& v, std::string_view key) {
  const Json& m = member(v, key);
  return m.is_string() ? m.as_string() : viewsJSON(m);
}

// "V" and 31 digits.
std::string viewsWalletID(int i) {
  // The zeros fill up to 31 digits: 24 has two digits, so 29 zeros go before it and the id is 32
  // characters long. A negative number would put its sign among the digits.
  std::string n = std::to_string(i);
  return "V" + std::string(31 - n.size(), '0') + n;
}

// A view without a card array gives an empty list, so the caller's comparison fails with a
// readable message instead of reading a value that is not an array.
std::vector<std::string> viewsCardIDs(const Json& view) {
  std::vector<std::string> out;
  if (member(view, "cards").is_array())
    for (const auto& c : member(view, "cards").as_array()) out.push_back(viewsText(c, "id"));
  return out;
}

// The result refers into the given view, so the view must outlive it; never pass a temporary and
// keep the reference.
const Json& viewsCard(const Json& view, std::string_view id) {
  for (const auto& c : member(view, "cards").as_array())
    if (viewsText(c, "id") == id) return c;
  // Static, so the reference stays valid after the return. ADD_FAILURE does not stop the test, and
  // the caller goes on with a null value.
  static const Json none;
  ADD_FAILURE() << "no card " << id;
  return none;
}

std::vector<std::string> viewsProblemTitles(const Json& view) {
  std::vector<std::string> out;
  for (const auto& p : member(view, "problems").as_array()) out.push_back(viewsText(p, "title"));
  return out;
}

// The node is started by each test and not in SetUp, because the tests need different environments
// and some settings are read from it. startNode must succeed before get or view is used.
class ConsoleViews : public ::testing::Test {
 protected:
  ::testing::AssertionResult startNode(const std::string& name, std::map<std::string, std::string> env = {}) {
    // Values passed by the test win, as emplace skips existing keys. A test that set another
    // RELAY_ADMIN_TOKEN would fail at the login below, which posts kViewsToken.
    env.emplace("RELAY_ADMIN_TOKEN", kViewsToken);
    env.emplace("RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0");
    auto started = fx_.start(name, env);
    // Hands the harness's own message to the caller's ASSERT_TRUE, and avoids a request to a node
    // that is not running.
    if (!started) return started;
    Answer ok = fx_.node().request("POST", "/console/api/auth/verify",
                                   std::string("{\"password\":\"") + kViewsToken + "\"}",
                                   {{"Content-Type", "application/json"}});
    if (ok.status != 200) return ::testing::AssertionFailure() << "login: " << ok.body;
    const std::string c = ok.headers.get("Set-Cookie");
    // Only the name and value pair goes into the Cookie header; the attributes after the first
    // semicolon are dropped.
    cookie_ = {{"Cookie", c.substr(0, c.find(';'))}};
    return ::testing::AssertionSuccess();
  }
  Answer get(const std::string& path) { return fx_.node().request("GET", path, "", cookie_); }
  // A wrong status is recorded but does not end the test; the body is still parsed, and the checks
  // that follow report against it.
  Json view(const std::string& path) {
    Answer a = get(path);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return parseBody(a);
  }
  meshd_test::MeshdDbFixture fx_;
  ViewHeaders cookie_;
};

TEST_F(ConsoleViews, SectionNamesReachTheirViews) {
  ASSERT_TRUE(startNode("console_views_names"));
  // Several spellings must reach one view: an empty section, an alias, mixed case and a trailing
  // slash. The card count tells the views apart in addition to the section name.
  struct Case {
    const char* path;
    const char* section;
    std::size_t cards;
  } cases[] = {
      {"/console/api", "dashboard", 8},          {"/console/api/", "dashboard", 8},
      {"/console/api/overview", "dashboard", 8}, {"/console/api/Dashboard/", "dashboard", 8},
      {"/console/api/nodes", "nodes", 5},        {"/console/api/RELAYS", "nodes", 5},
      {"/console/api/network", "nodes", 5},      {"/console/api/network-raw", "nodes", 5},
      {"/console/api/money", "money", 9},
  };
  for (const auto& c : cases) {
    Json v = view(c.path);
    EXPECT_EQ(viewsText(v, "section"), c.section) << c.path;
    EXPECT_TRUE(member(v, "ok").as_bool()) << c.path;
    EXPECT_EQ(viewsCardIDs(v).size(), c.cards) << c.path;
    // The keys every view has to carry, whatever its section. Only their presence is checked,
    // since the values depend on the view.
    for (auto key : {"status", "headline", "freshness", "raw_details", "raw_details_url", "details_url",
                     "qor_build_version", "runtime", "csrf", "session_expires_at"})
      EXPECT_TRUE(v.contains(key)) << c.path << " " << key;
  }
  // The views go through the response cache, the raw network view never.
  EXPECT_EQ(get("/console/api/nodes").headers.get("X-Relay-Cache"), "hit");
  // Also a repeat of a path from the loop, so the missing header is not just the sign of a first
  // read. The body must have no cache note either.
  Answer raw = get("/console/api/network-raw");
  EXPECT_TRUE(raw.headers.get("X-Relay-Cache").empty());
  EXPECT_FALSE(parseBody(raw).contains("cache"));
}

TEST_F(ConsoleViews, DashboardOnAnEmptyHostsTable) {
  // The key setting is text that cannot be a signing key. The relay wallet then has no ledger
  // entry, which is what the wallet checks further down build on.
  ASSERT_TRUE(startNode("console_views_dashboard", {{"FAUCET_SIGN_PUBLIC_KEY", "not-an-ml-dsa-key"}}));
  meshd_test::AppDatabase db(fx_.url());
  Json d = view("/console/api/dashboard");
  // The vector comparison fixes the order of the cards as well as their names.
  EXPECT_EQ(viewsCardIDs(d), (std::vector<std::string>{"relay_sync", "relay_wallet", "zero_downtime",
                                                       "finance", "faucet", "storage", "load", "services"}));
  EXPECT_TRUE(member(d, "next_actions").is_null());
  for (auto key : {"daily", "relay_wallet", "deploy", "runtime", "database", "safe_flags"})
    EXPECT_TRUE(d.contains(key)) << key;
  EXPECT_TRUE(member(d, "daily").is_array()) << viewsJSON(member(d, "daily"));
  EXPECT_EQ(viewsText(member(d, "runtime"), "service"), "relay");
  EXPECT_TRUE(member(member(d, "database"), "configured").as_bool());
  // No hosts is an unknown state, not a healthy one: the card shows 0 and UNKNOWN, while finance
  // next to it can still be OK.
  EXPECT_EQ(viewsText(member(viewsCard(d, "storage"), "metrics"), "hosts"), "0");
  EXPECT_EQ(viewsText(viewsCard(d, "storage"), "status"), "UNKNOWN");
  EXPECT_EQ(viewsText(viewsCard(d, "finance"), "status"), "OK");
  // Either value is accepted because other cards also feed the overall status. The headline is the
  // same for both.
  const std::string status = viewsText(d, "status");
  EXPECT_TRUE(status == "WARNING" || status == "BROKEN") << status;
  EXPECT_EQ(viewsText(d, "headline"), "Есть пункты, которые требуют внимания оператора.");
  const auto titles = viewsProblemTitles(d);
  // Has to stop the test when the list is empty, since back() on an empty vector is undefined.
  // Other problems may come first, but the missing storage nodes must be the last one.
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles.back(), "Ноды хранения не найдены");
  EXPECT_EQ(viewsText(member(d, "problems").as_array().back(), "impact"),
            "В админке нет подтверждённых строк хранилищ.");

  // The relay wallet is the hash of a key text that is no signing key: shown,
  // never stored, so a later read still derives it.
  const Json& wallet = member(d, "relay_wallet");
  EXPECT_EQ(viewsText(wallet, "wallet_id_source"), "pub_key_hash");
  EXPECT_EQ(viewsText(wallet, "wallet_id").size(), 32u);
  EXPECT_EQ(viewsText(wallet, "status"), "WARNING");
  EXPECT_EQ(viewsText(wallet, "balance_error"), "LEDGER_WALLET_NOT_FOUND");
  EXPECT_EQ(viewsText(viewsCard(d, "relay_wallet"), "status"), "WARNING");
  // A stored id would be taken as settled on later reads, so an id that was merely hashed from
  // unusable text must leave no row.
  EXPECT_EQ(db.q("SELECT count(*) FROM settings WHERE key = 'wallet_id'"), "0");

  // A second read within the lifetime is the cached answer.
  Answer again = get("/console/api/dashboard");
  EXPECT_EQ(again.headers.get("X-Relay-Cache"), "hit");
}

// A sync document and a faucet status slower than the whole view (here: a
// table each reads held under lock) leave the relay wallet its read: the
// unregistered wallet still reads as not found, never as a ledger backend
// that is away.
TEST_F(ConsoleViews, SlowSourcesLeaveTheRelayWalletItsRead) {
  // The same unusable key as in the dashboard test, so the expected wallet error is known and a
  // different one can only come from the slow sources.
  ASSERT_TRUE(startNode("console_views_slow_document", {{"FAUCET_SIGN_PUBLIC_KEY", "not-an-ml-dsa-key"}}));
  meshd_test::AppDatabase db(fx_.url());
  const platform::Context bg;
  // The locks belong to this connection's transaction, so conn and tx must both stay alive until
  // the view has answered.
  auto conn = db.app().pool->acquire(bg);
  ASSERT_TRUE(conn) << conn.error().message();
  auto tx = conn->begin(bg);
  ASSERT_TRUE(tx) << tx.error().message();
  // In PostgreSQL this mode blocks even a plain SELECT from other connections until the
  // transaction ends, so a read of the table waits instead of failing.
  ASSERT_TRUE(tx->exec(bg, "LOCK TABLE relay_sync_conflicts IN ACCESS EXCLUSIVE MODE"));
  ASSERT_TRUE(tx->exec(bg, "LOCK TABLE wallet_ledger_transfers IN ACCESS EXCLUSIVE MODE"));
  // Requested while both locks are held. Rolling back before this line would let the blocked reads
  // finish and the test would no longer cover slow sources.
  Json d = view("/console/api/dashboard");
  (void)tx->rollback(bg);
  const Json& wallet = member(d, "relay_wallet");
  EXPECT_EQ(viewsText(wallet, "status"), "WARNING") << viewsJSON(wallet);
  EXPECT_EQ(viewsText(wallet, "balance_error"), "LEDGER_WALLET_NOT_FOUND") << viewsJSON(wallet);
}

TEST_F(ConsoleViews, TheRelayWalletOfASigningKeyIsStoredAndItsBalanceRead) {
  // A wallet with a real key pair: its public key goes to the node, and its walletID is what the
  // node has to derive from that key.
  const auto key = meshd::wallets::test_support::testWallet(131);
  ASSERT_TRUE(startNode("console_views_relay_wallet", {{"FAUCET_SIGN_PUBLIC_KEY", key.signKey}}));
  meshd_test::AppDatabase db(fx_.url());
  // Inserted before the first dashboard read, because that answer is cached and a balance added
  // later would not show in it.
  db.exec("INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + key.walletID + "', 2.5)");
  // Copied into a Json of its own, because the view is a temporary that is gone at the end of this
  // statement.
  Json wallet = member(view("/console/api/dashboard"), "relay_wallet");
  EXPECT_EQ(viewsText(wallet, "wallet_id"), key.walletID);
  // Derived from the key on the first read (the node may have read it at start).
  const std::string source = viewsText(wallet, "wallet_id_source");
  EXPECT_TRUE(source == "sign_public_key" || source == "settings.wallet_id") << source;
  EXPECT_EQ(viewsText(wallet, "status"), "OK");
  // The stored 2.5 comes back as text with nine decimals, so the comparison is on the formatted
  // amount.
  EXPECT_EQ(viewsText(wallet, "balance"), "2.500000000");
  EXPECT_EQ(viewsText(wallet, "source"), "wallet_balance_cache");
  // The counterpart to the dashboard test with the unusable key: an id derived from a real signing
  // key is written to settings.
  EXPECT_EQ(db.q("SELECT value FROM settings WHERE key = 'wallet_id'"), key.walletID);
}

TEST_F(ConsoleViews, NodesViewWithoutStorageRows) {
  ASSERT_TRUE(startNode("console_views_nodes"));
  Json n = view("/console/api/relays");
  EXPECT_EQ(viewsCardIDs(n), (std::vector<std::string>{"relay_nodes", "storage_nodes", "sync_progress",
                                                       "relay_versions", "ledger_finality"}));
  EXPECT_EQ(viewsText(viewsCard(n, "storage_nodes"), "status"), "UNKNOWN");
  EXPECT_EQ(viewsText(member(viewsCard(n, "storage_nodes"), "metrics"), "count"), "0");
  // A reference into n, used for the host and peer checks. An empty host list must be a list and
  // not null, hence the comparison with its JSON text.
  const Json& raw = member(n, "raw_details");
  EXPECT_EQ(viewsJSON(member(raw, "hosts")), "[]");
  EXPECT_EQ(viewsText(raw, "storage_status"), "UNKNOWN");
  EXPECT_TRUE(raw.contains("peers")) << viewsJSON(raw);
  const auto titles = viewsProblemTitles(n);
  // Searched anywhere in the list, since this view makes no promise here about the position of the
  // problem.
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Ноды хранения не найдены"), titles.end());
  EXPECT_EQ(viewsText(n, "raw_details_url"), "/console/api/relay-sync");
}

// The relay-sync section that the nodes view links to: the sync status
// document with the matrix, checksums, ledger, update and conflicts beside it,
// cached for the checksum lifetime.
TEST_F(ConsoleViews, RelaySyncSectionCarriesTheDocument) {
  // The lifetime is cut to 300 ms so the expiry can be waited out in the test. Turning the
  // manifest fetch off keeps the update part from needing the network and gives it a fixed reason.
  ASSERT_TRUE(startNode("console_views_relay_sync", {{"RELAY_ADMIN_CACHE_TTL_CHECKSUMS", "300ms"},
                                                     {"RELAY_UPDATE_STATUS_FETCH_MANIFEST", "0"}}));
  meshd_test::AppDatabase db(fx_.url());
  // The conflict has to exist before the first read, which is the one that fills the cache and is
  // inspected below.
  db.exec(
      "INSERT INTO relay_sync_conflicts (conflict_id, event_id, entity_type, entity_id, reason)"
      " VALUES ('c-1', 'ev-1', 'wallet', 'w-1', 'payload_hash_mismatch')");
  Answer first = get("/console/api/relay-sync");
  ASSERT_EQ(first.status, 200) << first.body;
  Json v = parseBody(first);
  EXPECT_EQ(viewsText(v, "section"), "relay-sync");
  EXPECT_EQ(viewsText(v, "schema"), "orvek.relay.admin.relay-sync.v1");
  EXPECT_TRUE(member(v, "ok").as_bool());
  EXPECT_EQ(viewsText(member(v, "overview"), "schema"), "orvek.relay.sync.status.v1");
  EXPECT_TRUE(member(member(v, "overview"), "peers").is_array());
  EXPECT_TRUE(member(v, "matrix").is_array());
  EXPECT_TRUE(member(v, "checksums").is_object());
  EXPECT_TRUE(member(member(v, "ledger"), "ledger_status").is_string()) << viewsJSON(member(v, "ledger"));
  EXPECT_EQ(viewsText(member(v, "update"), "reason"), "manifest_fetch_disabled");
  ASSERT_TRUE(member(v, "conflicts").is_array());
  ASSERT_EQ(member(v, "conflicts").as_array().size(), 1u);
  EXPECT_EQ(viewsText(member(v, "conflicts").as_array()[0], "conflict_id"), "c-1");
  EXPECT_FALSE(viewsText(v, "qor_build_version").empty());
  // Not a view envelope: no cards.
  EXPECT_FALSE(v.contains("cards"));
  EXPECT_EQ(viewsText(member(v, "cache"), "status"), "miss");
  // The lifetime set in the environment must be the one reported, which shows that this section
  // uses the checksum setting and not a general default.
  EXPECT_EQ(viewsText(member(v, "cache"), "ttl_ms"), "300");

  // Must arrive within 300 ms of the first read to count as a hit, so nothing slow belongs between
  // the two.
  EXPECT_EQ(get("/console/api/relay-sync").headers.get("X-Relay-Cache"), "hit");
  // 400 ms is longer than the 300 ms lifetime, so the next read finds the entry expired and builds
  // the document again.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(viewsText(member(parseBody(get("/console/api/relay-sync")), "cache"), "status"), "miss");
}

// The faucet reads OK only on a production network whose policy names this
// node's funded faucet wallet as issuer.
std::string viewsActiveConfigSQL(const std::string& issuer) {
  // Two statements in one text: the record and the row that makes it active, tied by the same
  // epoch 7 and hash h7. The relay is the only validator and both thresholds are 1, so it forms a
  // quorum alone. The issuer is pasted in raw and must hold no quote.
  return "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, "
         "status)"
         " VALUES (7, 'h7', '{\"committee_threshold\": 1, \"financial_finality\": {\"mode\": \"production\"},"
         " \"faucet_policy\": {\"enabled\": true, \"grant_amount_units\": \"250000000\", \"issuers\":"
         " [{\"wallet_id\": \"" +
         issuer +
         "\", \"relay_base_url\": \"https://relay-views.example/\"}]}}',"
         " '{\"membership_epoch\": 3, \"financial_validators\": [\"https://relay-views.example/\"],"
         " \"quorum_policy\": {\"financial_threshold\": 1}}', 'active');"
         "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (7, 'h7')";
}

TEST_F(ConsoleViews, MoneyOnASeededDatabase) {
  const auto faucet = meshd::wallets::test_support::standinFaucet(132);
  std::map<std::string, std::string> env = faucet.env(FAUCET_WALLET_TOOL_PATH);
  // Has to match the address in the policy and in the validator list, or the node would not
  // recognise itself as the issuer's relay.
  env["RELAY_PUBLIC_URL"] = "https://relay-views.example/";
  env["RELAY_LEDGER_CERTIFIED_APPLY_ENGINE"] = "1";
  // The network config is inserted after the node has started. With both caches at 10 ms, neither
  // an older config nor an early faucet error outlives the 100 ms pause between polls.
  env["RELAY_HOT_CONFIG_CACHE_TTL"] = "10ms";
  env["RELAY_FAUCET_STATUS_ERROR_CACHE_TTL"] = "10ms";
  ASSERT_TRUE(startNode("console_views_money", env));
  meshd_test::AppDatabase db(fx_.url());
  // Funds the faucet wallet and names it as issuer in one go; the OK status awaited below needs
  // both.
  db.exec("INSERT INTO minting (receiver, amount) VALUES ('" + faucet.wallet.walletID + "', 1000000000);" +
          viewsActiveConfigSQL(faucet.wallet.walletID));
  std::string rows;
  // Wallet i gets the balance i + 1, so 25 wallets hold 1 to 25. The first tuple has no leading
  // comma, which keeps the joined VALUES list valid.
  for (int i = 0; i < 25; ++i)
    rows += (i ? ", ('" : "('") + viewsWalletID(i) + "', " + std::to_string(i + 1) + ")";
  db.exec("INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES " + rows);
  // A finished debit does not keep the view waiting.
  db.exec(
      "INSERT INTO wallet_pending_debits (debit_id, wallet_id, amount_units, status) VALUES"
      " ('done-1', '" +
      viewsWalletID(1) + "', 5, 'settled')");

  // The faucet's first reads may run out of time on a loaded machine.
  Json faucetStatus;
  // Polls every 100 ms for up to 30 seconds and leaves at the first OK. The last answer stays in
  // faucetStatus, so a timeout can print what the faucet reported.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    faucetStatus = parseBody(fx_.node().request("GET", "/network/relay/faucet/status"));
    if (viewsText(faucetStatus, "status") == "OK") break;
  }
  // Stops the test here, because the money view is cached and would otherwise be judged while the
  // faucet is still failing.
  ASSERT_EQ(viewsText(faucetStatus, "status"), "OK") << viewsJSON(faucetStatus);

  Json m = view("/console/api/money");
  EXPECT_EQ(viewsCardIDs(m).size(), 9u);
  // The best state this view reaches on the seeded data, since the console cannot change anything.
  // The cards are printed on failure to show which one lowered it.
  EXPECT_EQ(viewsText(m, "status"), "READ_ONLY") << viewsJSON(member(m, "cards"));
  EXPECT_EQ(viewsJSON(member(m, "problems")), "[]");
  EXPECT_EQ(viewsJSON(member(m, "next_actions")), "[]");
  EXPECT_EQ(viewsText(viewsCard(m, "pending"), "status"), "OK");
  // The settled debit is counted here while the card above still reads OK: the count covers
  // finished rows, the status only open ones.
  EXPECT_EQ(viewsText(member(member(m, "raw_details"), "counts"), "pending_debits"), "1");

  const Json& overview = member(member(m, "raw_details"), "overview");
  const Json& wallets = member(overview, "wallets");
  // 25 wallets were seeded and the overview stops at 20, which the metric on the wallets card must
  // repeat.
  ASSERT_EQ(wallets.size(), 20u) << viewsJSON(overview);
  for (const auto& w : wallets.as_array()) {
    EXPECT_TRUE(w.contains("spendable_balance")) << viewsJSON(w);
    EXPECT_EQ(viewsText(w, "status"), "cache_only") << viewsJSON(w);
  }
  // The list starts with the largest balance: wallet 24 holds 24 + 1 = 25. Insertion order would
  // have put wallet 0 first.
  EXPECT_EQ(viewsText(wallets.as_array().front(), "wallet_id"), viewsWalletID(24));
  EXPECT_EQ(viewsText(wallets.as_array().front(), "spendable_balance"), "25.000000000");
  EXPECT_EQ(viewsText(member(viewsCard(m, "wallets"), "metrics"), "shown"), "20");
  EXPECT_EQ(viewsText(member(member(m, "raw_details"), "faucet"), "status"), "OK");

  // An open debit turns the pending tile (a new query, past the cached answer).
  db.exec(
      "INSERT INTO wallet_pending_debits (debit_id, wallet_id, amount_units, status) VALUES"
      " ('open-1', '" +
      viewsWalletID(2) + "', 5, 'pending')");
  // Narrowed to the wallet of the open debit. One pending row is enough to turn both the card and
  // the whole view to WARNING.
  Json after = view("/console/api/money?wallet=" + viewsWalletID(2));
  EXPECT_EQ(viewsText(viewsCard(after, "pending"), "status"), "WARNING");
  EXPECT_EQ(viewsText(after, "status"), "WARNING");
  const Json& narrowed = member(member(member(after, "raw_details"), "overview"), "wallets");
  ASSERT_EQ(narrowed.size(), 1u);
  // The 5 units of open-1 alone. The settled debit of the same size belongs to wallet 1 and must
  // not appear in this wallet's figures.
  EXPECT_EQ(viewsText(narrowed.as_array().front(), "pending_debits_units"), "5");
  EXPECT_EQ(
      viewsText(member(member(member(after, "raw_details"), "overview"), "pending_debits").as_array().front(),
                "count"),
      "1");
}

}  // namespace
