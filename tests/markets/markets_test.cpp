// The market registry on a real meshd over the harness database: signed
// init, update and register by owners and operators whose keys and
// signatures lattix's library makes, the reads, the refusals and a race of
// two updates.
#include <gtest/gtest.h>

#include <future>

#include "markets/market_requests.h"
#include "support/json_text.h"
#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using json_text::text;

const std::string kContract = "0x55d398326f99059fF775485246999027B3197955";
// Each id is 31 equal letters and a final 1, which makes 32 characters, and the four stay distinct
// so that a mix-up shows.
const std::string kEscrow = std::string(31, 'E') + "1", kFee = std::string(31, 'F') + "1",
                  kStorage = std::string(31, 'S') + "1", kMaker = std::string(31, 'M') + "1";

// Used twice: as the node's environment and, in SetUpTestSuite, as the test process's own, so both
// sides build rows from the same defaults. The doubled slash at the end of APP_URL is deliberate
// input: the defaults route must answer with a single one.
std::map<std::string, std::string> marketNodeEnv() {
  return {{"LATTIX_PATH", LATTIX_BINARY_PATH},
          {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"},
          {"RELAY_SERVICE_REGISTRY_VERIFIER_ENABLED", "0"},
          {"MARKET_BSC_USDT_CONTRACT", kContract},
          {"MARKET_ESCROW_WALLET_ID", kEscrow},
          {"MARKET_FEE_WALLET_ID", kFee},
          {"MARKET_RELAY_STORAGE_WALLET_ID", kStorage},
          {"MARKET_OFFICIAL_MARKET_MAKER_WALLET_ID", kMaker},
          {"APP_URL", "https://relay.orvek.example//"}};
}

Json errorOf(const Answer& a) {
  return member(parseBody(a), "error");
}

// All tests of the suite share one node and one database, started once and held in static members.
// Rows from one test stay visible to the next, so each test works on a market id of its own and
// filters its counts by that id. The static helpers need a started node, which SetUp checks before
// each test body.
class MarketRegistry : public ::testing::Test {
 protected:
  // The start result is stored rather than asserted here, so that every test reports the reason
  // through SetUp.
  static void SetUpTestSuite() {
    db_ = std::make_unique<MeshdDbFixture>();
    started_ = db_->start("markets_registry", marketNodeEnv());
    // The signers build the rows the node will write, with its defaults.
    for (const auto& [k, v] : marketNodeEnv()) ::setenv(k.c_str(), v.c_str(), 1);
    marketSignerDB() = db_->url();
  }
  static void TearDownTestSuite() {
    // Cleared before the fixture goes, so that later signing does not look into a database that is
    // no longer there. The environment variables stay set.
    marketSignerDB().clear();
    db_.reset();
  }
  // A fatal failure in SetUp keeps the test body from running, and so from using a node that did
  // not start.
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static Answer post(const std::string& path, const Json& body) {
    return db_->node().request("POST", path, text(body));
  }
  static Answer get(const std::string& path) { return db_->node().request("GET", path); }
  static std::string q(const std::string& sql) { return db_->query(sql); }
  // Creates the market with owner_ as its owner and operator_ as its one operator, and leaves one
  // event behind. A gtest ASSERT cannot be used in a function that returns a value, so a failure
  // is recorded and the test goes on with the answer.
  static Answer init(const std::string& id) {
    auto a = post("/market/init", marketInitBody(owner_, id, nextSignedTime(),
                                                 Json::obj({{"operator_wallet_ids", Json::arr({operator_.walletID})}})));
    EXPECT_EQ(a.status, 200) << a.body;
    return a;
  }

  // One key for each role: the stranger is neither owner nor operator of any market here.
  static inline RawSigner owner_{0x41}, operator_{0x42}, stranger_{0x43};
  static inline std::unique_ptr<MeshdDbFixture> db_;
  // Begins as a failure, so tests cannot pass the SetUp check unless the start has replaced it.
  static inline ::testing::AssertionResult started_ = ::testing::AssertionFailure();
};

TEST_F(MarketRegistry, InitReservesBlocksResolvesAndIsListedInTheDefaults) {
  auto a = init("qor-usdt");
  const Json body = parseBody(a);
  EXPECT_EQ(member(body, "status"), Json("ok"));
  const Json& summary = member(body, "summary");
  // The signed time differs from run to run while the expected block ids are constants, so the ids
  // must not depend on that time.
  EXPECT_EQ(text(member(summary, "market_chain_block_ids")), R"(["90a5ed0417632c3c"])");
  EXPECT_EQ(member(summary, "market_meta_block_id"), Json("fffc1ff11267a087"));
  EXPECT_EQ(member(summary, "escrow_wallet_id"), Json(kEscrow));
  const Json& market = member(body, "market");
  EXPECT_EQ(member(market, "status"), Json("active"));
  EXPECT_EQ(member(market, "title"), Json("QOR / USDT Market"));
  EXPECT_EQ(member(market, "version"), Json("1.0.0"));
  EXPECT_EQ(member(market, "created_at"), Json());  // the market did not exist before
  EXPECT_EQ(text(member(member(member(market, "payment_adapters"), "bsc_usdt"), "required_confirmations")), "12");
  // Fixed key order, and the answer escapes "/".
  EXPECT_NE(a.body.find(R"({"status":"ok","market_id":"qor-usdt","summary":{"market_chain_block_ids")"),
            std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find(R"("title":"QOR \/ USDT Market")"), std::string::npos) << a.body;

  // The id is given in capitals; the route must find the market stored in lower case.
  auto resolved = get("/market/resolve/QOR-USDT");
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  // Searching backwards from position 0 can only match at the start, so this checks a prefix and
  // with it the key order.
  EXPECT_EQ(resolved.body.rfind(R"({"status":"ok","market":{"market_id":"qor-usdt","title":"QOR \/ USDT Market","network":")", 0),
            0u)
      << resolved.body;
  const Json config = member(parseBody(resolved), "market");
  EXPECT_EQ(text(member(config, "operator_wallet_ids")), "[\"" + operator_.walletID + "\"]");
  EXPECT_EQ(member(config, "market_meta_block_id"), Json("fffc1ff11267a087"));

  auto defaults = get("/network/defaults");
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  EXPECT_EQ(defaults.body.rfind(R"({"network":"orvek-mainnet","relay_url":"https:\/\/relay.orvek.example\/","sdk_url":")", 0),
            0u)
      << defaults.body;
  EXPECT_NE(text(member(parseBody(defaults), "supported_markets")).find("\"qor-usdt\""), std::string::npos);

  // One row, one event, one sync event named by the event hash.
  EXPECT_EQ(q("SELECT count(*) FROM market_registry_markets WHERE market_id = 'qor-usdt'"), "1");
  // The join keeps only registry events that have a sync event of the same id, so a count of 1
  // proves the pair. The query helper separates columns with "|".
  EXPECT_EQ(q("SELECT count(*), min(left(e.event_hash, 5)) FROM market_registry_events e JOIN relay_sync_events s"
              " ON s.event_id = e.event_hash WHERE e.market_id = 'qor-usdt' AND s.entity_type = 'market_registry'"),
            "1|mrev_");
  // Unknown and malformed ids.
  EXPECT_EQ(get("/market/resolve/qor-nope").status, 404);
  // An id without a second part is malformed and gets 400, whereas the well-formed but unknown id
  // above gets 404.
  auto bad = get("/market/resolve/qor");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(text(member(errorOf(bad), "details")), "[]");
}

TEST_F(MarketRegistry, RefusalsCarryTheirCodesAndWriteNothing) {
  init("qor-eur");
  const std::string events = "SELECT count(*) FROM market_registry_events WHERE market_id = 'qor-eur'";
  ASSERT_EQ(q(events), "1");
  // The owner's second init is accepted: it sets the title, keeps version 1.0.0 and adds a second
  // event. The same body is sent again in the table below, where its signature has already been
  // used.
  const Json replayedInit =
      marketInitBody(owner_, "qor-eur", nextSignedTime(), Json::obj({{"title", "Euro"}}));
  ASSERT_EQ(post("/market/init", replayedInit).status, 200);
  // The bodies are signed while this table is built, after both inits, so no request in it may
  // change the market the later ones were signed over. Apart from the replayed, stale and bad-id
  // cases, each draws a new signed time, so the time is not what gets it refused. The bad-id body
  // carries no signature at all, which shows that the id is checked first.
  struct row {
    std::string name, path;
    Json body;
    int status;
    std::string code;
    std::string details;  // "" when not checked
  } rows[] = {
      {"repeated version", "/market/update", marketUpdateBody(owner_, "qor-eur", "1.0.0", nextSignedTime()), 400,
       "MARKET_VERSION_INVALID", R"({"current_version":"1.0.0"})"},
      {"second register", "/market/register", marketRegisterBody(owner_, "qor-eur", nextSignedTime()), 409,
       "MARKET_ALREADY_EXISTS", R"({"market_id":"qor-eur"})"},
      {"unknown market", "/market/update", marketUpdateBody(owner_, "qor-nothing", "1.1.0", nextSignedTime()), 404,
       "MARKET_NOT_INITIALIZED", R"({"market_id":"qor-nothing"})"},
      {"stranger", "/market/update", marketUpdateBody(stranger_, "qor-eur", "1.1.0", nextSignedTime()), 403,
       "MARKET_ACTOR_FORBIDDEN", "{}"},
      {"operator changes operators", "/market/update",
       marketUpdateBody(operator_, "qor-eur", "1.1.0", nextSignedTime(),
                        Json::obj({{"operator_wallet_ids", Json::arr({operator_.walletID})}})),
       403, "MARKET_ACTOR_FORBIDDEN", "{}"},
      {"a captured init sent again", "/market/init", replayedInit, 409, "MARKET_SIGNATURE_REPLAYED", ""},
      {"a stale signed time", "/market/update", marketUpdateBody(owner_, "qor-eur", "1.1.0", 1700000000), 400,
       "MARKET_SIGNATURE_EXPIRED", ""},
      {"bad id", "/market/init", Json::obj({{"market_id", "qor"}}), 400, "MARKET_ID_INVALID", "{}"},
  };
  for (const auto& r : rows) {
    auto a = post(r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.name << ": " << a.body;
    EXPECT_EQ(member(errorOf(a), "code"), Json(r.code)) << r.name << ": " << a.body;
    if (!r.details.empty()) {
      EXPECT_EQ(text(member(errorOf(a), "details")), r.details) << r.name;
    }
  }
  // Two events are those of the two inits; a higher count would mean that a refused request wrote
  // one.
  EXPECT_EQ(q(events), "2");
  EXPECT_EQ(q("SELECT version, title FROM market_registry_markets WHERE market_id = 'qor-eur'"), "1.0.0|Euro");

  // The operator may update what is not the operator list; the answer shows
  // the stored times from before.
  const std::string before = q("SELECT updated_at::text FROM market_registry_markets WHERE market_id = 'qor-eur'");
  auto ok = post("/market/update", marketUpdateBody(operator_, "qor-eur", "1.10.0", nextSignedTime(),
                                                    Json::obj({{"official_bot", Json::obj({{"name", "X"}})}})));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(member(member(parseBody(ok), "market"), "updated_at"), Json(before));
  // The update sent just the bot's name, yet the stored object also has a bot_id: the node
  // completes it with its default.
  EXPECT_EQ(q("SELECT version, official_bot->>'name', official_bot->>'bot_id' FROM market_registry_markets"
              " WHERE market_id = 'qor-eur'"),
            "1.10.0|X|orvek-official-mm");
}

// Both bodies are signed before either is sent, with different signed times, so the loser is
// refused for its version and not as a replay. Whichever request applies first moves the market
// from 1.0.0 to 1.1.0, and the other then repeats the current version.
TEST_F(MarketRegistry, OfTwoConcurrentUpdatesToOneVersionOneApplies) {
  init("qor-race");
  const Json first = marketUpdateBody(owner_, "qor-race", "1.1.0", nextSignedTime());
  const Json second = marketUpdateBody(owner_, "qor-race", "1.1.0", nextSignedTime());
  auto a = std::async(std::launch::async, [&] { return post("/market/update", first); });
  auto b = std::async(std::launch::async, [&] { return post("/market/update", second); });
  // The answers are in the order of the requests, not of their success, so the checks below count
  // outcomes and do not expect a particular winner.
  std::vector<Answer> answers{a.get(), b.get()};
  int applied = 0, refused = 0;
  for (const auto& ans : answers) {
    if (ans.status == 200) ++applied;
    // Any other status or code adds to neither counter, so an unexpected error fails the
    // expectations.
    if (ans.status == 400 && member(errorOf(ans), "code") == Json("MARKET_VERSION_INVALID")) ++refused;
  }
  EXPECT_EQ(applied, 1) << answers[0].body << "\n" << answers[1].body;
  EXPECT_EQ(refused, 1) << answers[0].body << "\n" << answers[1].body;
  EXPECT_EQ(q("SELECT count(*) FROM market_registry_events WHERE market_id = 'qor-race' AND event_type = 'MARKET_UPDATE'"),
            "1");
}

// Runs on a fixture of its own because it drops a table that the shared suite needs.
TEST(MarketRegistrySchema, ADatabaseWithoutTheTablesAnswersSchemaMismatch) {
  MeshdDbFixture db;
  ASSERT_TRUE(db.start("markets_no_schema", marketNodeEnv()));
  // The table goes while the node is already running, so the error arises on the request and not
  // at start. CASCADE removes constraints that refer to the table but leaves the events table,
  // which is counted at the end.
  db.exec("DROP TABLE market_registry_markets CASCADE");
  RawSigner owner(0x44);
  auto a = db.node().request("POST", "/market/init", text(marketInitBody(owner, "qor-usdt", nextSignedTime())));
  EXPECT_EQ(a.status, 503) << a.body;
  // 42P01 is PostgreSQL's code for an undefined table; the whole error is compared as text, which
  // also fixes its key order.
  EXPECT_EQ(text(member(parseBody(a), "error")),
            R"({"code":"MARKET_SCHEMA_MISMATCH","details":{"pg_code":"42P01"},"message":"Market registry schema must be migrated before accepting mutations"})");
  EXPECT_EQ(db.query("SELECT count(*) FROM market_registry_events"), "0");
}

}  // namespace
}  // namespace meshd_test
