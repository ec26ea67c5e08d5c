// Fast finance on a running meshd: the spendable balance, session budgets
// opened, used and closed with the wallet's signature, the operation status,
// wallet info, and the balance cache reconciler started with the node.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "meshd/wallets/finance/budget_leases.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/meshd_db_fixture.h"
#include "support/wallet_signer.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

// System clock, not steady clock: the value is signed as microtimestamputc and judged by the node
// against real time.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Used for request bodies and for comparing whole answers, where a missing or additional field
// changes the text. A value that cannot be written becomes an empty string.
std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "";
}

class BudgetRoutes : public ::testing::Test {
 protected:
  // Runs before each test, so each has its own rows to change. The database and node start first
  // because exec() needs the pool; the configuration and wallets are therefore inserted while the
  // node is already running.
  void SetUp() override {
    // 0.5 is 500000000 units, above the 300000000 each wallet receives below. The gap lets a test
    // tell a refusal by the lease limit from one by the balance.
    std::map<std::string, std::string> env = {{"LATTIX_PATH", LATTIX_BINARY_PATH},
                                              {"RELAY_BUDGET_LEASE_MAX_QOR", "0.5"}};
    // Applied last, so a derived fixture can add variables or replace the two above. The virtual
    // call reaches the derived class because SetUp runs after construction.
    for (const auto& [k, v] : extraEnv()) env[k] = v;
    ASSERT_TRUE(db_.start("budget_routes", env));
    // An active network configuration over two registry relays, and the node's own wallet.
    exec(
        "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json)"
        " VALUES (3, 'h3', '{\"shard_count\": 4, \"committee_threshold\": 2, \"budget_request_timeout_ms\": "
        "900}',"
        " '{\"membership_epoch\": 5}');"
        "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (3, 'h3');"
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
        "base_url, status)"
        " VALUES ('n1', 'relay', 'o', 'w', 'k', 'https://a.example', 'active'),"
        " ('n2', 'relay', 'o', 'w', 'k', 'https://b.example', 'active');"
        "INSERT INTO settings (key, value) VALUES ('wallet_id', '" +
        node_ + "')");
    // A wallet needs both rows: the public key, against which its signatures are checked, and the
    // minted amount, which is its whole balance.
    for (const Signer* s : {&alice_, &bob_})
      exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + s->walletID + "', '" +
           s->keyHex() + "'); INSERT INTO minting (receiver, amount) VALUES ('" + s->walletID +
           "', 300000000)");
  }
  virtual std::map<std::string, std::string> extraEnv() const { return {}; }
  // A failed ASSERT here returns from this helper and marks the test as failed, but the calling
  // test goes on with its next statement.
  void exec(const std::string& sql) {
    auto ctx = platform::Context().with_timeout(30s);
    auto conn = db_.pool()->acquire(ctx);
    ASSERT_TRUE(conn) << conn.error().message();
    auto st = conn->exec_script(ctx, sql);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Flattens a result for comparison in one string: columns are joined by "|", rows by ";", and
  // SQL NULL becomes "NULL". Two rows of two columns read "a|1;b|2", and a boolean reads "t" or
  // "f". A database error is returned as text, so the caller's comparison fails and prints it.
  std::string q(const std::string& sql) {
    auto ctx = platform::Context().with_timeout(30s);
    auto conn = db_.pool()->acquire(ctx);
    if (!conn) return "acquire failed";
    auto rows = conn->query(ctx, sql);
    if (!rows) return rows.error().message();
    std::string out;
    for (auto row : *rows) {
      if (!out.empty()) out += ";";
      for (int c = 0; c < row.columns(); ++c)
        out += (c ? "|" : "") + (row.is_null(c) ? "NULL" : std::string(row.text(c)));
    }
    return out;
  }
  Answer post(const std::string& path, const Json& body) {
    return db_.node().request("POST", path, text(body));
  }
  Answer get(const std::string& path) { return db_.node().request("GET", path); }

  // An open signed by the signer (over the amount in units as sent).
  Json openBody(const Signer& s, const std::string& units, const std::string& leaseID, int64_t at = 0) {
    // Zero stands for the current time. The value is settled once, before the body is built,
    // because the field and the signed text must carry the same number.
    if (at == 0) at = nowMicros();
    Json body = Json::obj({{"wallet_id", s.walletID},
                           {"amount_units", units},
                           {"operation_id", "open-" + leaseID},
                           {"receiver_wallet_id", receiver_},
                           {"microtimestamputc", at}});
    // With an empty leaseID the field is left out of the body, yet the signed text still has
    // "lease_id=" with nothing after it, and the operation id is just "open-".
    if (!leaseID.empty()) body["lease_id"] = leaseID;
    // The names, order and separators are part of the signed bytes. OneSignedOpenOpensOneLease
    // writes the same text out again, so a change here has to be made there too.
    body["signature"] = s.sign("QORv3|op=budget_open|wallet=" + s.walletID + "|lease_id=" + leaseID +
                               "|operation_id=open-" + leaseID + "|amount_units=" + units +
                               "|receiver=" + receiver_ + "|microtimestamputc=" + std::to_string(at));
    return body;
  }
  // An open of alice's wallet signed by the delegate's key, for a receiver.
  Json delegateOpenBody(const Signer& delegate, const std::string& units, const std::string& leaseID,
                        const std::string& receiver) {
    // The wallet named in body and text is alice's while the key is the delegate's. The signed
    // text ends with delegate_pubkey, which binds the signature to that key as well as to the
    // amount and receiver.
    const int64_t at = nowMicros();
    const std::string key = delegate.keyHex();
    return Json::obj(
        {{"wallet_id", alice_.walletID},
         {"amount_units", units},
         {"operation_id", "open-" + leaseID},
         {"lease_id", leaseID},
         {"receiver_wallet_id", receiver},
         {"microtimestamputc", at},
         {"delegate_pubkey", key},
         {"signature",
          delegate.sign("QORv3|op=budget_open|wallet=" + alice_.walletID + "|lease_id=" + leaseID +
                        "|operation_id=open-" + leaseID + "|amount_units=" + units + "|receiver=" + receiver +
                        "|microtimestamputc=" + std::to_string(at) + "|delegate_pubkey=" + key)}});
  }
  // The signature covers the wallet, ticket, operation and time. The receiver is sent but not
  // signed, and it differs from receiver_, so TicketUsedOnceAndChargedOnce can show that the
  // charge still goes to the receiver stored at the open.
  Json useBody(const Signer& s, const std::string& ticketID, const std::string& op) {
    const int64_t at = nowMicros();
    return Json::obj(
        {{"ticket_id", ticketID},
         {"operation_id", op},
         {"receiver_wallet_id", std::string(32, 'X')},  // cannot redirect the charge
         {"microtimestamputc", at},
         {"signature", s.sign("QORv3|op=budget_ticket_use|wallet=" + s.walletID + "|ticket_id=" + ticketID +
                              "|operation_id=" + op + "|microtimestamputc=" + std::to_string(at))}});
  }
  // The body has no operation id, but the signed text keeps an empty "operation_id=" in its place.
  Json closeBody(const Signer& s, const std::string& leaseID) {
    const int64_t at = nowMicros();
    return Json::obj(
        {{"lease_id", leaseID},
         {"microtimestamputc", at},
         {"signature", s.sign("QORv3|op=budget_close|wallet=" + s.walletID + "|lease_id=" + leaseID +
                              "|operation_id=|microtimestamputc=" + std::to_string(at))}});
  }

  MeshdDbFixture db_;
  // Different arguments give the two signers different keys and wallets; tests that need a
  // delegate use other values again.
  const Signer alice_{0x11}, bob_{0x22};
  // Both ids keep to the 32 alphanumeric characters a wallet id must have. Neither gets a row in
  // wallet_keys, as they never sign anything here.
  const std::string node_ = std::string(32, 'N');
  const std::string receiver_ = std::string(32, 'R');
};

TEST_F(BudgetRoutes, SpendableBalanceRecord) {
  Answer a = get("/wallet/spendable-balance?wallet_id=" + alice_.walletID);
  ASSERT_EQ(a.status, 200) << a.body;
  Json r = parseBody(a);
  const char* keys[] = {"ok",
                        "schema",
                        "config_epoch",
                        "config_hash",
                        "wallet_id",
                        "wallet_shard",
                        "committee",
                        "committee_threshold",
                        "confirmed_balance_units",
                        "confirmed_balance",
                        "finalized_reserved_units",
                        "active_budget_leases_remaining_units",
                        "pending_large_transfers_units",
                        "reserve_floor_units",
                        "spendable_balance_units",
                        "positive_spendable_balance_units",
                        "spendable_balance",
                        "can_open_budget_lease",
                        "policy",
                        "updated_at"};
  // The size check together with the loop fixes the exact set of keys: a missing name fails the
  // loop, and an additional field fails the count of 20.
  EXPECT_EQ(r.size(), std::size(keys)) << a.body;
  for (const char* k : keys) EXPECT_TRUE(r.contains(k)) << k;
  // Epochs and thresholds are JSON numbers, while unit amounts are strings. The comparisons below
  // depend on that difference.
  EXPECT_EQ(member(r, "config_epoch"), Json::number_text("3"));
  EXPECT_EQ(member(r, "committee_threshold"), Json::number_text("2"));
  // One whole coin is 1000000000 units, so 300000000 units are shown as 0.300000000 with nine
  // decimals.
  EXPECT_EQ(member(r, "spendable_balance_units"), Json("300000000"));
  EXPECT_EQ(member(r, "spendable_balance"), Json("0.300000000"));
  // The two members are the active relays inserted by SetUp.
  EXPECT_EQ(member(r, "committee").size(), 2u) << a.body;
  EXPECT_TRUE(member(member(r, "policy"), "config_hash") == Json("h3")) << a.body;

  struct Case {
    std::string query;
    int status;
    std::string code, message;
  } cases[] = {
      {"?wallet_id=" + std::string(32, 'U'), 404, "WALLET_NOT_FOUND", "wallet not found"},
      {"?wallet_id=" + std::string(31, 'a'), 400, "WALLET_NOT_FOUND",
       "wallet_id must be 32 ASCII alphanumeric bytes"},
      {"?wallet_id=" + std::string(31, 'a') + "-", 400, "WALLET_NOT_FOUND",
       "wallet_id must be 32 ASCII alphanumeric bytes"},
  };
  // A well-formed id that nobody owns is 404, a malformed one 400, both under the same code. The
  // last case has the right length, 31 letters and a dash, so it is refused for the character
  // alone.
  for (const auto& c : cases) {
    Answer e = get("/wallet/spendable-balance" + c.query);
    EXPECT_EQ(e.status, c.status) << c.query << ": " << e.body;
    EXPECT_EQ(
        text(parseBody(e)),
        text(Json::obj({{"ok", false}, {"error", Json::obj({{"code", c.code}, {"message", c.message}})}})));
  }
}

// The node reads its configuration for every request (kept 1 ms).
class BudgetRoutesConfigRead : public BudgetRoutes {
 protected:
  std::map<std::string, std::string> extraEnv() const override {
    // With a longer cache time an open could be answered from a configuration read earlier, and
    // the refusal planned for its read would never be met.
    return {{"RELAY_HOT_CONFIG_CACHE_TTL", "1ms"}};
  }
};

// The policy's largest lease bounds every open: a configuration read that
// fails is the open's retryable failure. Read as no policy, the node's own
// larger limit let through an open the policy refuses. Each read of the
// configuration an open makes is refused in turn: none lets the open through.
TEST_F(BudgetRoutesConfigRead, AnOpenWhoseLimitCannotBeReadIsNeverBudgeted) {
  // The added policy limit is 0.1, or 100000000 units, below the node's own 0.5. The table is then
  // replaced by a view of the same name, so the node's unchanged queries pass through
  // config_read_answers(). There is one active row, so a read draws one sequence number, and the
  // read whose number equals "refuse" raises an error. A value of 0 refuses nothing, because the
  // sequence starts at 1.
  exec(
      "UPDATE network_config_records SET policy_json = policy_json ||"
      " '{\"budget_policy\": {\"budget_lease_max_qor\": \"0.1\"}}';"
      // The reads are counted by a sequence, which a refused read moves too.
      "CREATE SEQUENCE config_reads;"
      "CREATE TABLE config_read_faults (refuse bigint NOT NULL);"
      "INSERT INTO config_read_faults VALUES (0);"
      "CREATE FUNCTION config_read_answers() RETURNS boolean LANGUAGE plpgsql VOLATILE AS $f$"
      " BEGIN IF nextval('config_reads') = (SELECT refuse FROM config_read_faults) THEN"
      "  RAISE EXCEPTION 'configuration read refused'; END IF; RETURN true; END $f$;"
      "ALTER TABLE network_config_active RENAME TO network_config_active_rows;"
      "CREATE VIEW network_config_active AS SELECT * FROM network_config_active_rows"
      " WHERE config_read_answers()");
  // The node's workers read the configuration too, so each read is refused
  // in a few rounds.
  for (int round = 0; round < 3; ++round) {
    // k is the position of the read to refuse, counted from the reset below. The lease name
    // carries both round and k, so no attempt meets an id used before.
    for (int k = 1; k <= 6; ++k) {
      // With false as its last argument, setval makes the next nextval return 1 itself. For k = 1
      // the very next read is refused, for k = 3 the first two succeed.
      exec("SELECT setval('config_reads', 1, false); UPDATE config_read_faults SET refuse = " +
           std::to_string(k));
      const std::string lease = "lease-f" + std::to_string(round) + "-" + std::to_string(k);
      // 300000000 units fit the balance and the node's own 0.5, so the policy's 0.1 is the one
      // limit that can stop this open. If the policy were taken as absent, the answer would be
      // 202.
      Answer a = post("/wallet/session/budget/open", openBody(alice_, "300000000", lease));
      EXPECT_NE(a.status, 202) << "read " << k << " refused: " << a.body;
    }
  }
  // The rows are checked as well as the answers, so an open that failed towards the client but
  // still left a lease or ticket behind would be found.
  EXPECT_EQ(
      q("SELECT (SELECT count(*) FROM wallet_budget_leases), (SELECT count(*) FROM wallet_spend_tickets)"),
      "0|0");

  // Read whole, the policy's limit refuses that open and admits one within it.
  exec("UPDATE config_read_faults SET refuse = 0");
  Answer refused = post("/wallet/session/budget/open", openBody(alice_, "300000000", "lease-f"));
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(member(parseBody(refused), "reason"), Json("max_instant_budget_exceeded")) << refused.body;
  // Exactly 0.1 is accepted, so the policy's limit is inclusive.
  Answer ok = post("/wallet/session/budget/open", openBody(alice_, "100000000", "lease-g"));
  ASSERT_EQ(ok.status, 202) << ok.body;
  EXPECT_EQ(q("SELECT lease_id, amount_limit_units FROM wallet_budget_leases"), "lease-g|100000000");
  Json after = parseBody(get("/wallet/spendable-balance?wallet_id=" + alice_.walletID));
  // 300000000 less the lease of 100000000 leaves 200000000; the refused attempts took nothing from
  // the balance.
  EXPECT_EQ(member(after, "spendable_balance_units"), Json("200000000")) << text(after);
}

TEST_F(BudgetRoutes, OpenWithinTheSpendableBalanceOnly) {
  struct Refusal {
    std::string units;
    std::string reason;
  } refusals[] = {{"300000001", "spendable_balance_insufficient"},
                  {"500000001", "max_instant_budget_exceeded"}};
  // 300000001 is one unit over the balance and below the lease limit. 500000001 is one unit over
  // the limit and also over the balance, and the reported reason shows that the limit is named
  // first.
  for (const auto& c : refusals) {
    Answer a = post("/wallet/session/budget/open", openBody(alice_, c.units, "l-" + c.units));
    EXPECT_EQ(a.status, 409) << a.body;
    Json b = parseBody(a);
    EXPECT_EQ(member(b, "reason"), Json(c.reason)) << a.body;
    EXPECT_EQ(member(b, "status"), Json("rejected"));
    EXPECT_TRUE(member(b, "spendable").is_object());
  }

  // Without the wallet's own signature nothing is opened.
  Json unsigned_ = openBody(alice_, "1000", "l-unsigned");
  unsigned_.as_object().erase("signature");
  // Signed correctly over a time six seconds in the past, so the age of the timestamp is what gets
  // it refused.
  Json stale = openBody(alice_, "1000", "l-stale", nowMicros() - 6'000'000);
  // Bob signs for his own wallet, and the wallet is swapped afterwards. The signature then fits
  // neither alice's key nor the text built from the changed body.
  Json foreign = openBody(bob_, "1000", "l-foreign");
  foreign["wallet_id"] = alice_.walletID;
  // The key is added after signing, so this signature would not verify for bob either. The
  // expected code still speaks of the transfer rule: a key without one is refused as such, not as
  // a bad signature.
  Json delegate = openBody(alice_, "1000", "l-delegate");
  delegate["delegate_pubkey"] = bob_.keyHex();
  struct Bad {
    Json body;
    int status;
    std::string code;
  } bad[] = {{unsigned_, 403, "WALLET_SIGNATURE_REQUIRED"},
             {stale, 403, "WALLET_SIGNATURE_TIMESTAMP_INVALID"},
             {foreign, 403, "WALLET_SIGNATURE_INVALID"},
             {delegate, 403, "DSR_TRANSFER_NOT_ALLOWED"}};
  for (const auto& c : bad) {
    Answer a = post("/wallet/session/budget/open", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(member(member(parseBody(a), "error"), "code"), Json(c.code)) << a.body;
  }
  // Checked before the successful open, while the right count is still zero for all the refusals
  // above.
  EXPECT_EQ(q("SELECT count(*) FROM wallet_budget_leases"), "0");

  // Equal to the whole balance, so the boundary itself is allowed; one unit more was refused
  // above.
  Answer ok = post("/wallet/session/budget/open", openBody(alice_, "300000000", "lease-a"));
  ASSERT_EQ(ok.status, 202) << ok.body;
  Json g = parseBody(ok);
  EXPECT_EQ(member(g, "status"), Json("ok_budgeted"));
  // 900 is the budget_request_timeout_ms of the policy inserted by SetUp, and the membership epoch
  // 5 below comes from the same record.
  EXPECT_EQ(member(g, "retry_after_ms"), Json::number_text("900"));
  EXPECT_EQ(member(member(g, "lease"), "lease_id"), Json("lease-a"));
  EXPECT_EQ(member(member(g, "lease"), "membership_epoch"), Json::number_text("5"));
  EXPECT_EQ(member(member(g, "ticket"), "amount_units"), Json("300000000"));
  EXPECT_EQ(member(member(g, "ticket"), "status"), Json("issued"));
  // The field counts of lease and ticket are fixed, so a field added to the answer has to be added
  // here knowingly.
  EXPECT_EQ(member(g, "lease").size(), 13u);
  EXPECT_EQ(member(g, "ticket").size(), 11u);
  const std::string ticketID = member(member(g, "ticket"), "ticket_id").as_string();
  EXPECT_EQ(
      q("SELECT receiver_wallet_id, status FROM wallet_spend_tickets WHERE ticket_id = '" + ticketID + "'"),
      receiver_ + "|issued");
  // The lease holds the whole balance now.
  Json after = parseBody(get("/wallet/spendable-balance?wallet_id=" + alice_.walletID));
  EXPECT_EQ(member(after, "spendable_balance_units"), Json("0"));
  EXPECT_EQ(member(after, "can_open_budget_lease"), Json(false));

  // Another wallet cannot reuse the lease id; the stored lease stays as it is.
  Answer taken = post("/wallet/session/budget/open", openBody(bob_, "1000", "lease-a"));
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(member(parseBody(taken), "reason"), Json("lease_id_conflict"));
  // The query has no WHERE clause, so a second lease would show up as another row after ";", and
  // an overwritten one as bob's id or 1000 units.
  EXPECT_EQ(q("SELECT wallet_id, amount_limit_units FROM wallet_budget_leases"),
            alice_.walletID + "|300000000");

  // The public status lists the budget but not the ticket ids.
  Json status = parseBody(get("/wallet/session/budget/status?wallet_id=" + alice_.walletID));
  EXPECT_EQ(member(status, "schema"), Json("orvek.relay.wallet.budget.status.v1"));
  ASSERT_EQ(member(status, "tickets").size(), 1u) << text(status);
  EXPECT_FALSE(member(status, "tickets").as_array()[0].contains("ticket_id"));
  EXPECT_EQ(member(member(status, "leases").as_array()[0], "remaining_units"), Json("300000000"));
  Json unknown = parseBody(get("/wallet/session/budget/status?wallet_id=" + std::string(32, 'U')));
  EXPECT_TRUE(member(unknown, "spendable").is_null());
}

TEST_F(BudgetRoutes, DelegateOpensWithinItsTransferRuleOnly) {
  const Signer delegate{0x33};
  // The rule allows transfers to receiver_ alone, up to 200000000 units at once and 1500 in an
  // hour. The first open of 1000 fits, and a second one would make 2000.
  exec(
      "INSERT INTO delegated_spend_rules (wallet_id, delegate_pubkey, status, created, updated, can_transfer,"
      " transfer_scope, allowed_wallets, single_tx_limit, amount_per_hour_limit) VALUES ('" +
      alice_.walletID + "', '" + delegate.keyHex() + "', 'active', 1, 1, 1, 'whitelist', '[\"" + receiver_ +
      "\"]', 200000000, 1500)");
  Answer ok = post("/wallet/session/budget/open", delegateOpenBody(delegate, "1000", "l-dsr", receiver_));
  ASSERT_EQ(ok.status, 202) << ok.body;
  EXPECT_EQ(q("SELECT wallet_id FROM wallet_budget_leases WHERE lease_id = 'l-dsr'"), alice_.walletID);
  // The budget counts against the rule's limits as one spend of its amount.
  EXPECT_EQ(q("SELECT count(*), min(amount) FROM delegated_spend_usage"), "1|1000");

  // The amount of 100 still fits the 500 units left in the hour, so the limits cannot be what
  // refuses it and the signature is what is tested.
  Json forged = delegateOpenBody(delegate, "100", "l-dsr-forged", receiver_);
  forged["signature"] = bob_.sign("anything");
  struct Bad {
    const char* name;
    Json body;
    std::string code;
  } bad[] = {
      {"receiver outside the scope", delegateOpenBody(delegate, "1000", "l-dsr-2", std::string(32, 'Z')),
       "DSR_TRANSFER_SCOPE_DENIED"},
      {"above the single limit", delegateOpenBody(delegate, "200000010", "l-dsr-3", receiver_),
       "DSR_TRANSFER_LIMIT_EXCEEDED"},
      {"above the hourly amount with the first budget",
       delegateOpenBody(delegate, "1000", "l-dsr-5", receiver_), "DSR_TRANSFER_LIMIT_EXCEEDED"},
      {"a key without a rule", delegateOpenBody(bob_, "1000", "l-dsr-4", receiver_),
       "DSR_TRANSFER_NOT_ALLOWED"},
      {"not the delegate's signature", forged, "WALLET_SIGNATURE_INVALID"},
  };
  // The hourly case depends on the successful open above having been counted. Bob's case shows
  // that having a registered wallet key of his own does not make him a delegate of alice's wallet.
  for (const auto& c : bad) {
    Answer a = post("/wallet/session/budget/open", c.body);
    EXPECT_EQ(a.status, 403) << c.name << " " << a.body;
    EXPECT_EQ(member(member(parseBody(a), "error"), "code"), Json(c.code)) << c.name << " " << a.body;
  }
  // Still the one lease and the one usage row of the first open: a refused open is not charged to
  // the rule either.
  EXPECT_EQ(q("SELECT count(*) FROM wallet_budget_leases"), "1");
  EXPECT_EQ(q("SELECT count(*) FROM delegated_spend_usage"), "1");
}

// Many opens of one delegate sent at once, each a third of its rule's hourly
// amount, to a node with a small pool and to another node on the same
// database, some while the rule row is held a moment: at most three pass,
// and every one that passed is one usage row of the rule.
TEST_F(BudgetRoutes, DelegateOpensAtOnceStayInsideTheirRule) {
  ASSERT_TRUE(db_.startAnother({{"LATTIX_PATH", LATTIX_BINARY_PATH},
                                {"RELAY_BUDGET_LEASE_MAX_QOR", "0.5"},
                                {"RELAY_DB_HOT_MAX_CONNS", "3"}}));
  // Each round has a new delegate key and a new rule, so its hourly amount starts at zero. At most
  // 6 rounds of 3 opens of 1000 units can pass, 18000 in all, so alice's balance never becomes the
  // reason for a refusal.
  for (int round = 0; round < 6; ++round) {
    const Signer delegate{static_cast<std::uint8_t>(0x40 + round)};
    // RETURNING makes q() give back the id as text, which goes straight into the lock and usage
    // queries below.
    const std::string rule =
        q("INSERT INTO delegated_spend_rules (wallet_id, delegate_pubkey, status, created, updated,"
          " can_transfer, transfer_scope, amount_per_hour_limit) VALUES ('" +
          alice_.walletID + "', '" + delegate.keyHex() + "', 'active', " + std::to_string(nowMicros()) +
          ", 1, 1, 'any', 3000) RETURNING id");
    // All bodies are built and signed before a thread starts, so the requests leave close
    // together. Twelve opens compete for room for three.
    std::vector<Json> bodies;
    for (int i = 0; i < 12; ++i)
      bodies.push_back(delegateOpenBody(
          delegate, "1000", "l-at-once-" + std::to_string(round) + "-" + std::to_string(i), receiver_));
    // Sized in advance: each sender writes its own element, so no lock is needed and nothing moves
    // while the threads run.
    std::vector<Answer> answers(bodies.size());
    {
      // The jthreads join when this block ends. The answers must not be read before that.
      std::vector<std::jthread> senders;
      // Odd rounds hold the rule row while the opens arrive, so that they queue on it.
      std::jthread holder;
      if (round % 2)
        holder = std::jthread([&] {
          // The script runs on one connection, so the row lock taken by FOR UPDATE lasts through
          // the 0.3 second sleep until COMMIT.
          exec("BEGIN; SELECT id FROM delegated_spend_rules WHERE id = " + rule +
               " FOR UPDATE; SELECT pg_sleep(0.3); COMMIT");
        });
      for (size_t i = 0; i < bodies.size(); ++i)
        senders.emplace_back([&, i] {
          // Indexes 0, 3, 6 and 9 go to the first node and the other eight to the second, the one
          // with three connections. A limit kept only in one node's memory would not hold across
          // both.
          answers[i] =
              db_.node(i % 3 == 0 ? 0 : 1).request("POST", "/wallet/session/budget/open", text(bodies[i]));
        });
    }
    int accepted = 0;
    bool unsure = false;
    for (const auto& a : answers) {
      if (a.status == 202 || a.status == 200) ++accepted;
      // Anything else is a refusal by the rule or the node's shedding, or an
      // open that ran out of its time (503), which may have committed.
      else
        EXPECT_TRUE(a.status == 403 || a.status == 429 || a.status == 503) << a.status << " " << a.body;
      // A 503 leaves it unknown whether the open was committed, so the table may hold more usage
      // rows than there were accepted answers.
      unsure = unsure || a.status == 503;
    }
    // Three opens of 1000 units use up the rule's 3000 exactly.
    EXPECT_LE(accepted, 3) << "round " << round;
    const std::string usage =
        q("SELECT count(*) <= 3 AND COALESCE(sum(amount), 0) <= 3000, count(*) FROM delegated_spend_usage"
          " WHERE dsr_id = " +
          rule);
    // The first column is the limit check as a boolean, the second the number of rows: "t|3" means
    // inside the limit with three opens. The limit is checked in each round, the exact count just
    // when no answer was 503.
    EXPECT_TRUE(usage.starts_with("t|")) << "round " << round << ": " << usage;
    if (!unsure) EXPECT_EQ(usage, "t|" + std::to_string(accepted)) << "round " << round;
  }
}

// A copy of one signed open, posted later in the signature's window, with its
// signature re-encoded or signed again, opens no second lease: without a
// lease_id the lease is named by what was signed, and the repost answers
// with the first open's lease and ticket.
TEST_F(BudgetRoutes, OneSignedOpenOpensOneLease) {
  // No lease id is given, so the node has to name the lease itself. The same body, with its
  // original time, serves for the reposts below.
  const Json body = openBody(alice_, "120000000", "");
  Answer first = post("/wallet/session/budget/open", body);
  ASSERT_EQ(first.status, 202) << first.body;
  const Json lease = member(parseBody(first), "lease");
  const Json ticket = member(parseBody(first), "ticket");
  const std::string hex = member(body, "signature").as_string();
  std::string upper = hex;
  // Upper case changes how the signature is written but not the bytes it stands for. A lease named
  // by the text of the signature would get a different id for each spelling.
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  // The lease is named by the signer and the digest of what it signed, not
  // by the node's clock.
  const std::string signedText = "QORv3|op=budget_open|wallet=" + alice_.walletID +
                                 "|lease_id=|operation_id=open-|amount_units=120000000|receiver=" + receiver_ +
                                 "|microtimestamputc=" + text(member(body, "microtimestamputc"));
  // The expected id comes from the node's own function, so this test does not repeat how the id is
  // formed. It checks that the route passes in this wallet and exactly this text, with the empty
  // lease_id included.
  auto expected =
      meshd::wallets::budgetLeaseIDForSignedOpen(meshd::wallets::signedMessageOfText(alice_.walletID, signedText));
  ASSERT_TRUE(expected);
  EXPECT_EQ(member(lease, "lease_id"), Json(*expected));
  // The first repost is an exact copy, the other two differ in spelling alone. All must be
  // answered with 202 like the first open, not refused as duplicates.
  for (const std::string& signature : {hex, upper, "0x" + hex}) {
    Json repost = body;
    repost["signature"] = signature;
    Answer a = post("/wallet/session/budget/open", repost);
    ASSERT_EQ(a.status, 202) << a.body;
    EXPECT_EQ(member(member(parseBody(a), "lease"), "lease_id"), member(lease, "lease_id")) << a.body;
    EXPECT_EQ(member(member(parseBody(a), "ticket"), "ticket_id"), member(ticket, "ticket_id")) << a.body;
  }
  // Four posts were answered, yet 120000000 units are held once. Four separate leases would add up
  // to 480000000, more than the wallet owns.
  EXPECT_EQ(q("SELECT count(*), sum(amount_limit_units) FROM wallet_budget_leases"), "1|120000000");
  EXPECT_EQ(q("SELECT count(*) FROM wallet_spend_tickets"), "1");
  // The signed message is recorded once, under the id of the lease it opened, which is what links
  // a repost to that lease.
  EXPECT_EQ(q("SELECT kind, idempotency_key FROM wallet_signed_message_uses"),
            "budget_open|" + member(lease, "lease_id").as_string());
  // Another open (another time signed) is another lease.
  Answer second = post("/wallet/session/budget/open", openBody(alice_, "100000000", ""));
  ASSERT_EQ(second.status, 202) << second.body;
  EXPECT_NE(member(member(parseBody(second), "lease"), "lease_id"), member(lease, "lease_id"));
  EXPECT_EQ(q("SELECT count(*) FROM wallet_budget_leases"), "2");
}

TEST_F(BudgetRoutes, TicketUsedOnceAndChargedOnce) {
  Answer opened = post("/wallet/session/budget/open", openBody(alice_, "120000000", "lease-t"));
  ASSERT_EQ(opened.status, 202) << opened.body;
  const std::string ticketID = member(member(parseBody(opened), "ticket"), "ticket_id").as_string();

  // Unknown ticket; a ticket used without its wallet's signature.
  Answer unknown = post("/wallet/session/budget/ticket/use", useBody(alice_, "spend_ticket_missing", "op-0"));
  EXPECT_EQ(unknown.status, 409) << unknown.body;
  EXPECT_EQ(text(parseBody(unknown)), text(Json::obj({{"ok", false},
                                                      {"status", "rejected_limit_exceeded"},
                                                      {"reason", "ticket_not_found"},
                                                      {"ticket_id", "spend_ticket_missing"}})));
  // Bob's signature is valid for his own wallet, but the ticket was issued to alice. The query
  // below shows that his attempt did not use it up.
  Answer foreign = post("/wallet/session/budget/ticket/use", useBody(bob_, ticketID, "op-0"));
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_EQ(q("SELECT status FROM wallet_spend_tickets"), "issued");

  // Without the settlement queue the use changes nothing at all, and is
  // refused with the failure's text.
  exec("ALTER TABLE settlement_batch_items RENAME TO settlement_batch_items_away");
  // With the table away, queueing the settlement fails in the database. The ticket, the lease's
  // used amount and the operation must all stay as they were, otherwise a spend would be recorded
  // that is never settled.
  Answer noQueue = post("/wallet/session/budget/ticket/use", useBody(alice_, ticketID, "op-1"));
  EXPECT_EQ(noQueue.status, 409) << noQueue.body;
  EXPECT_EQ(member(parseBody(noQueue), "status"), Json("rejected_limit_exceeded")) << noQueue.body;
  // The reason is the text of a database failure, so the test asks that there is one and does not
  // fix its wording.
  EXPECT_NE(member(parseBody(noQueue), "reason"), Json("")) << noQueue.body;
  // One ticket and one lease exist, so this join without a condition gives a single row.
  EXPECT_EQ(q("SELECT t.status, l.amount_used_units, (SELECT count(*) FROM relay_operations)"
              " FROM wallet_spend_tickets t, wallet_budget_leases l"),
            "issued|0|0");
  exec("ALTER TABLE settlement_batch_items_away RENAME TO settlement_batch_items");

  // The same operation id as in the failed attempt: a use that was undone blocks neither the
  // ticket nor the id.
  Answer used = post("/wallet/session/budget/ticket/use", useBody(alice_, ticketID, "op-1"));
  ASSERT_EQ(used.status, 200) << used.body;
  Json u = parseBody(used);
  EXPECT_EQ(member(u, "status"), Json("ok_budgeted"));
  EXPECT_EQ(member(u, "settlement_queued"), Json(true));
  EXPECT_EQ(member(u, "lease_id"), Json("lease-t"));
  // The ticket carried the whole lease, so 120000000 less 120000000 leaves zero, written with nine
  // decimals.
  EXPECT_EQ(member(u, "lease_remaining"), Json("0.000000000"));
  EXPECT_EQ(member(u, "operation_id"), Json("op-1"));
  // The new operation id and new signature make this a fresh request, so the replay is recognised
  // by the ticket. It is answered with 200 and without a settlement item.
  Answer again = post("/wallet/session/budget/ticket/use", useBody(alice_, ticketID, "op-2"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(text(parseBody(again)), text(Json::obj({{"ok", true},
                                                    {"status", "duplicate_noop"},
                                                    {"ticket_id", ticketID},
                                                    {"operation_id", "op-2"},
                                                    {"billing_status", "ticket_replay_noop"}})));
  // One item, charged to the receiver fixed at the open; the ticket keeps its first operation.
  EXPECT_EQ(
      q("SELECT item_id = '" + member(u, "settlement_item_id").as_string() +
        "', wallet_id, receiver_wallet_id, amount_units, status, operation_type FROM settlement_batch_items"),
      "t|" + alice_.walletID + "|" + receiver_ + "|120000000|pending|storage_read");
  // The stored operation is still op-1 and the used amount still 120000000, so the replay under
  // op-2 changed neither.
  EXPECT_EQ(q("SELECT t.status, t.operation_id, t.settlement_status, l.amount_used_units"
              " FROM wallet_spend_tickets t JOIN wallet_budget_leases l USING (lease_id)"),
            "used|op-1|pending|120000000");

  // The use is found again under the client's operation id, with the same operation type as the
  // settlement item.
  Json op = parseBody(get("/wallet/operation/op-1"));
  EXPECT_EQ(member(op, "schema"), Json("orvek.relay.wallet.operation.v1"));
  EXPECT_EQ(member(member(op, "lifecycle"), "operation_type"), Json("storage_read")) << text(op);
  EXPECT_EQ(member(member(op, "lifecycle"), "origin_peer_id"), Json("local"));
  // No peer carries out a ticket's use: the operation is this relay's own record, never served.
  EXPECT_EQ(member(op, "events").size(), 0u) << text(op);
  EXPECT_TRUE(member(op, "ledger_intent").is_null());
  EXPECT_TRUE(member(op, "pending_debit").is_null());
  // An empty id is answered with the same record shape, a null lifecycle and an empty event list.
  Json empty = parseBody(get("/wallet/operation/"));
  EXPECT_TRUE(member(empty, "lifecycle").is_null());
  EXPECT_EQ(member(empty, "events"), Json::array());

  // Closing needs the owner's signature; a lease that does not exist closes as a no-op.
  EXPECT_EQ(post("/wallet/session/budget/close", Json::obj({})).status, 400);
  EXPECT_EQ(post("/wallet/session/budget/close", closeBody(bob_, "lease-t")).status, 403);
  EXPECT_EQ(post("/wallet/session/budget/close", Json::obj({{"lease_id", "nothing"}})).status, 200);
  // The lease is already fully used at this point, and its owner can still close it.
  Answer closed = post("/wallet/session/budget/close", closeBody(alice_, "lease-t"));
  EXPECT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(q("SELECT status FROM wallet_budget_leases"), "closed");
}

TEST_F(BudgetRoutes, WalletInfoParts) {
  // The row goes into the transaction index alone. Its 1500000000 units do not appear in the
  // balance checked below, which stays at the minted 0.300000000.
  exec(
      "INSERT INTO wallet_transaction_index (wallet_id, tx_hash, direction, sender, receiver, counterparty, "
      "amount,"
      " created_at, memo) VALUES ('" +
      alice_.walletID + "', '\\x01', 'in', '" + bob_.walletID + "', '" + alice_.walletID + "', '" +
      bob_.walletID + "', 1500000000, 1714568645123456, 'zk01abcdefghijklrest')");
  // The list has an escaped space and a repeated name. Names are trimmed, duplicates dropped, and
  // the order of first appearance kept, so "zk, balance,zk" becomes zk, balance.
  Answer a = get("/wallet/info?wallet_id=" + alice_.walletID + "&include=zk,%20balance,zk");
  ASSERT_EQ(a.status, 200) << a.body;
  Json info = parseBody(a);
  EXPECT_EQ(text(member(info, "included")), R"(["zk","balance"])");
  // The wallet_id inside the balance part is the node's own from the settings table, not the
  // wallet that was asked about.
  EXPECT_EQ(text(member(info, "balance")),
            text(Json::obj({{"balance", "0.300000000"}, {"wallet_id", node_}})));
  ASSERT_EQ(member(member(info, "zk"), "items").size(), 1u) << a.body;
  // The id is the twelve characters after the memo's "zk01": from "zk01abcdefghijklrest" it is
  // "abcdefghijkl", and "rest" is left out.
  EXPECT_EQ(member(member(member(info, "zk"), "items").as_array()[0], "zk_id"), Json("abcdefghijkl"));
  EXPECT_FALSE(info.contains("transactions"));

  // Without an include parameter all four parts are returned, in the fixed order checked next.
  Json all = parseBody(get("/wallet/info?wallet_id=" + alice_.walletID));
  EXPECT_EQ(text(member(all, "included")), R"(["balance","transactions","dsr-list","zk"])");
  EXPECT_EQ(member(member(all, "transactions"), "pages"), Json::number_text("1")) << text(all);
  // The stored time is in microseconds: 1714568645123456 is 1714568645 whole seconds, which is
  // 13:04:05 UTC on that day. The fraction is cut off.
  EXPECT_EQ(member(member(member(all, "transactions"), "transactions").as_array()[0], "created_at"),
            Json("2024-05-01 13:04:05"));
  // A wallet without rules still has the part, with an empty list in it.
  EXPECT_EQ(member(all, "dsr-list"), Json::obj({{"rules", Json::array()}}));

  // One unsupported name refuses the whole request, even though "balance" beside it is valid. The
  // error here is a plain string, not the object with code and message used by the budget routes.
  Answer bad = get("/wallet/info?wallet_id=" + alice_.walletID + "&include=balance,history");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parseBody(bad), Json::obj({{"error",
                                        "include содержит неподдерживаемые значения. Допустимые: balance, "
                                        "transactions, dsr-list, zk"}}));
  // An unknown wallet is marked by false in place of the amount, so it can be told apart from a
  // balance of zero.
  Json unknown = parseBody(get("/wallet/info?wallet_id=" + std::string(32, 'U') + "&include=balance"));
  EXPECT_EQ(member(unknown, "balance"), Json::obj({{"balance", false}}));
}

TEST_F(BudgetRoutes, ReconcilerRunsWhenTheNodeStarts) {
  // A cache row without a projection row is a mismatch; the next node's
  // reconciler records it as soon as it starts.
  exec("INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + std::string(32, 'M') + "', 1.5)");
  // The row has to be there before this node starts, since the reconciler's pass at startup is
  // what should find it.
  ASSERT_TRUE(db_.startAnother({{"LATTIX_PATH", LATTIX_BINARY_PATH}}));
  std::string state;
  // Waits up to 100 times 100 ms, about ten seconds, and stops as soon as the state appears. The
  // last state read is kept for the check below, so a timeout shows what was there instead.
  for (int i = 0; i < 100; ++i) {
    state = q("SELECT status, last_error FROM wallet_balance_cache_state");
    if (state.starts_with("rebuild_required")) break;
    std::this_thread::sleep_for(100ms);
  }
  // The count is 1 for the one row inserted above: alice and bob add no mismatch of their own.
  EXPECT_EQ(state, "rebuild_required|wallet_projection_mismatch_count=1");
}

}  // namespace
}  // namespace meshd_test
