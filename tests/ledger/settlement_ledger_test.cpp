// A settled spend ticket through the wallet ledger, on two relays with their
// own databases: the owner opens a budget for a receiver and uses its ticket,
// the batch is proposed, voted by the other relay, certified and applied.
// Every balance the relays show of the payer and the receiver agrees (ledger,
// projection, cache, spendable, explorer), each shown amount can be spent, the
// reconciler finds nothing to rebuild, and the second relay, given the first
// one's events, holds the same balances and history.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/timefmt.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/json_text.h"
#include "support/ledger_relays.h"
#include "support/relay_node.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using json_text::text;
using meshd::frame::unixNowMicro;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct SettleRelay : Relay {
  SettleRelay(std::string n, uint8_t seedByte) : Relay("settlement_ledger_", std::move(n), seedByte) {}
};

// The body is turned into text here, so a caller that signs the request must sign text() of the
// same Json, as the vote below does. Content-Type is added after the signed headers.
Answer settlePost(Relay& r, const std::string& path, const Json& body, Headers headers = {}) {
  headers.push_back({"Content-Type", "application/json"});
  return r.node->request("POST", path, text(body), headers);
}

// The first value under one of the keys, anywhere in the document.
const Json* findKey(const Json& v, const std::vector<std::string>& keys) {
  // Goes depth first: an object's own keys are tried, in the order given, before its children, so
  // a value nearer the top wins on its branch. Only objects are entered; a value inside an array
  // is not found. The pointer leads into v, which must outlive it.
  if (v.is_object()) {
    for (const auto& k : keys)
      if (const Json* got = v.find(k)) return got;
    for (const auto& [k, child] : v.as_object())
      if (const Json* got = findKey(child, keys)) return got;
  }
  return nullptr;
}

// A shown amount as units: a "_units" value as it is, a token amount times 10^9.
std::string settleUnitsShown(const Answer& a, const std::vector<std::string>& unitKeys,
                             const std::vector<std::string>& tokenKeys) {
  // body is kept in a variable because findKey returns a pointer into it. A unit key wins over a
  // token key; a token amount of 49.5 becomes 49500000000. A missing or unreadable amount comes
  // back as words, so the caller's comparison fails and prints them.
  Json body = parseBody(a);
  if (const Json* u = findKey(body, unitKeys))
    return meshd::frame::normalizeIntegerString(text(*u) == "null" ? "" : meshd::frame::relayString(*u));
  if (const Json* t = findKey(body, tokenKeys)) {
    auto units = meshd::frame::parseQORAmountUnits(meshd::frame::relayString(*t));
    return units ? units->str() : "unreadable " + text(*t);
  }
  return "missing in " + a.body.substr(0, 300);
}

std::string settleVoteSignature(const std::vector<uint8_t>& sk, const std::string& message) {
  // The buffer starts at the full signature size. len goes in as its capacity and comes back as
  // the length written, and the buffer is cut to that before hex encoding.
  std::vector<std::uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  size_t len = sig.size();
  EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(reinterpret_cast<const uint8_t*>(message.data()),
                                              message.size(), sk.data(), sig.data(), &len),
            0);
  sig.resize(len);
  return platform::crypto::hexEncode(platform::crypto::ByteView(sig));
}

// The first relay's settlement events of its network event log, in order, as
// the body of an events apply call.
std::string settleEvents(Relay& from) {
  Json items = Json::array();
  const std::string rows = from.q(
      "SELECT json_build_object('event_id', event_id::text, 'event_hash', event_hash, 'payload_hash',"
      " payload_hash, 'operation_id', COALESCE(operation_id, ''), 'event_domain', event_domain,"
      " 'payload', payload)::text FROM relay_event_log WHERE event_domain = 'settlement' ORDER BY event_id");
  size_t at = 0;
  while (at < rows.size()) {
    // Rows are separated by ";" between whole JSON objects.
    int depth = 0;
    // The rows arrive as one text, so objects are cut apart by counting braces. Braces inside
    // strings must not count, hence quoted; the character after a backslash is skipped, hence
    // escaped, so \" does not end a string. In {"a":"}"};{"b":1} the brace at index 6 is quoted,
    // the one at index 8 closes the object, end becomes 9 and the next start is 10.
    bool quoted = false, escaped = false;
    size_t end = at;
    for (; end < rows.size(); ++end) {
      char ch = rows[end];
      if (escaped) {
        escaped = false;
        continue;
      }
      if (ch == '\\') {
        escaped = true;
        continue;
      }
      if (ch == '"') quoted = !quoted;
      if (quoted) continue;
      if (ch == '{') ++depth;
      if (ch == '}' && --depth == 0) {
        ++end;
        break;
      }
    }
    auto item = platform::json::parse(rows.substr(at, end - at));
    EXPECT_TRUE(item) << rows.substr(at, end - at);
    if (item) {
      Json one = *item;
      one["source_peer_id"] = from.peerID();
      items.push_back(one);
    }
    // Steps over the ";" after an object. After the last one it lands past the end, which stops
    // the loop.
    at = end + 1;
  }
  return text(Json::obj({{"items", items}}));
}

TEST(SettlementLedger, SettledTicketMovesTheLedgerAndEveryBalanceAgreesOnBothRelays) {
  SettleRelay primary("primary", 0x75), second("second", 0x76);
  const TestWallet alice = testWallet(0x49), bob = testWallet(0x4a), carol = testWallet(0x4b);
  for (Relay* r : {&primary, &second}) {
    ASSERT_TRUE(r->database());
    certifiedNetworkRows(*r, primary, {&primary, &second}, alice);
    // Both relays get the same rows, with the projection in units and the cache in tokens:
    // 50000000000 against 50, and 10000000000 against 10. They must agree from the start, or the
    // comparisons below would fail for the setup and not for the settlement.
    r->exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + bob.walletID + "', '" +
            bob.signKey + "'); INSERT INTO minting (receiver, amount) VALUES ('" + bob.walletID +
            "', 10000000000); INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" +
            alice.walletID + "', 50000000000), ('" + bob.walletID + "', 10000000000);" +
            " INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + alice.walletID +
            "', 50), ('" + bob.walletID + "', 10)");
  }
  primary.exec(
      "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
  auto env = kCertifiedLedgerSwitches;
  env["RELAY_EARLY_REJECT_ENABLED"] = "0";
  ASSERT_TRUE(primary.start(env));
  ASSERT_TRUE(second.start(env));

  // Alice opens 0.5 for bob and uses the ticket.
  const std::string lease = "settle-lease", units = "500000000";
  // The same time goes into the request and the signed text, as do wallet, lease, operation,
  // amount and receiver; the two must match. 500000000 units are 0.5 tokens.
  int64_t at = unixNowMicro();
  Json open = Json::obj({{"wallet_id", alice.walletID},
                         {"amount_units", units},
                         {"operation_id", "open-" + lease},
                         {"lease_id", lease},
                         {"receiver_wallet_id", bob.walletID},
                         {"microtimestamputc", at}});
  open["signature"] = alice.signDigestOf(
      "QORv3|op=budget_open|wallet=" + alice.walletID + "|lease_id=" + lease + "|operation_id=open-" + lease +
      "|amount_units=" + units + "|receiver=" + bob.walletID + "|microtimestamputc=" + std::to_string(at));
  Answer opened = settlePost(primary, "/wallet/session/budget/open", open);
  ASSERT_EQ(opened.status, 202) << opened.body;
  const std::string ticket = member(member(parseBody(opened), "ticket"), "ticket_id").as_string();
  at = unixNowMicro();
  Answer used = settlePost(
      primary, "/wallet/session/budget/ticket/use",
      Json::obj(
          {{"ticket_id", ticket},
           {"operation_id", "op-settle"},
           {"microtimestamputc", at},
           {"signature", alice.signDigestOf(
                             "QORv3|op=budget_ticket_use|wallet=" + alice.walletID + "|ticket_id=" + ticket +
                             "|operation_id=op-settle|microtimestamputc=" + std::to_string(at))}}));
  ASSERT_EQ(used.status, 200) << used.body;

  // Proposed, approved by the second relay, certified, applied.
  Answer created = settlePost(primary, "/network/relay/settlement/batch/create", Json::object());
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string batchID = member(parseBody(created), "batch_id").as_string();
  const std::string batchHash = member(parseBody(created), "batch_hash").as_string();
  const Json vote = Json::obj(
      {{"batch_id", batchID},
       {"batch_hash", batchHash},
       {"signature", settleVoteSignature(second.key.secretKey,
                                         "OrvekSettlementVoteV1|peer=" + second.peerID() + "|batch_id=" +
                                             batchID + "|batch_hash=" + batchHash + "|vote=approve")}});
  const std::string votePath = "/network/relay/settlement/vote";
  // The second relay signs twice: inside the vote over the batch id and hash, and in the peer
  // proof over the path and the text of the vote.
  Answer voted =
      settlePost(primary, votePath, vote, signedPeerHeaders(second, primary, votePath, text(vote)));
  ASSERT_EQ(voted.status, 202) << voted.body;
  Answer certified =
      settlePost(primary, "/network/relay/settlement/certify", Json::obj({{"batch_id", batchID}}));
  ASSERT_EQ(certified.status, 202) << certified.body;
  Answer applied = settlePost(primary, "/network/relay/settlement/apply", Json::obj({{"batch_id", batchID}}));
  ASSERT_EQ(applied.status, 202) << applied.body;
  EXPECT_EQ(text(member(parseBody(applied), "applied_items")), "1") << applied.body;
  // Applied again: nothing moves a second time.
  Answer again = settlePost(primary, "/network/relay/settlement/apply", Json::obj({{"batch_id", batchID}}));
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(text(member(parseBody(again), "applied_items")), "0") << again.body;

  // One table: every balance route and row of both wallets shows the same units.
  const std::map<std::string, std::string> want = {{alice.walletID, "49500000000"},
                                                   {bob.walletID, "10500000000"}};
  // Inside this loop units is the expected balance and hides the ticket amount of the same name.
  // The cache column is in tokens, so its query multiplies by 10^9; the routes read under
  // "balance" are converted from tokens likewise.
  for (const auto& [wallet, units] : want) {
    const std::string name = wallet == alice.walletID ? "payer" : "receiver";
    struct Row {
      std::string source, got;
    } rows[] = {
        {"history",
         primary.q("SELECT units FROM wallet_history_balances WHERE wallet_id = '" + wallet + "'")},
        {"projection",
         primary.q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + wallet + "'")},
        {"cache",
         primary.q("SELECT (balance * 1000000000)::bigint FROM wallet_balance_cache WHERE wallet_id = '" +
                   wallet + "'")},
        {"GET /wallet/<id>/balance",
         settleUnitsShown(primary.node->request("GET", "/wallet/" + wallet + "/balance"), {"available_units"},
                          {})},
        {"GET /wallet/balance",
         settleUnitsShown(primary.node->request("GET", "/wallet/balance?wallet_id=" + wallet), {},
                          {"balance"})},
        {"spendable",
         settleUnitsShown(primary.node->request("GET", "/wallet/spendable-balance?wallet_id=" + wallet),
                          {"positive_spendable_balance_units"}, {})},
        {"explorer",
         settleUnitsShown(primary.node->request("GET", "/explorer/wallets/" + wallet), {}, {"balance"})},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, units) << name << " " << r.source;
  }

  // The second relay, given the first one's settlement events, moves the same
  // money by the transfer its own copy of the certificate vouches for.
  const std::string eventsPath = "/network/relay/events/apply";
  // The log is polled for about 10 seconds because events may be written after the apply call has
  // been answered. The text is the number of settlement_batch_applied events, then of
  // certified_wallet_transfer_applied ones. Both must be complete before settleEvents reads the
  // log, or the second relay would get only part of them.
  std::string logged;
  for (int i = 0; i < 200 && logged != "2|1"; ++i) {
    logged = primary.q(
        "SELECT count(*) FILTER (WHERE payload->>'event_type' = 'settlement_batch_applied'),"
        " count(*) FILTER (WHERE payload->>'event_type' = 'certified_wallet_transfer_applied')"
        " FROM relay_event_log WHERE event_domain = 'settlement'");
    if (logged != "2|1") std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(logged, "2|1");
  const std::string events = settleEvents(primary);
  // events is already text and the peer proof is made over exactly that text, so request() is
  // called directly; settlePost takes Json and writes it out itself.
  Answer delivered = second.node->request("POST", eventsPath, events, [&] {
    auto h = signedPeerHeaders(primary, second, eventsPath, events);
    h.push_back({"Content-Type", "application/json"});
    return h;
  }());
  ASSERT_EQ(delivered.status, 202) << delivered.body;
  // A page can be answered 202 with items refused, so the conflict count is checked too.
  EXPECT_EQ(text(member(member(parseBody(delivered), "result"), "conflicts")), "0") << delivered.body;
  const std::string walletsIn = "('" + alice.walletID + "', '" + bob.walletID + "')";
  // The ttx query takes in the hash and created_at, so the second relay must record the transfer
  // with the first one's hash and time and not with its own clock.
  for (const std::string& sql : std::vector<std::string>{
           "SELECT wallet_id, units FROM wallet_history_balances WHERE wallet_id IN " + walletsIn +
               " ORDER BY 1",
           "SELECT wallet_id, balance FROM wallet_ledger_projection WHERE wallet_id IN " + walletsIn +
               " ORDER BY 1",
           "SELECT wallet_id, balance FROM wallet_balance_cache WHERE wallet_id IN " + walletsIn +
               " ORDER BY 1",
           "SELECT encode(tx_hash, 'hex'), sender, receiver, amount, created_at FROM ttx ORDER BY 1",
           "SELECT item_id, status FROM settlement_batch_items ORDER BY 1"})
    EXPECT_EQ(second.q(sql), primary.q(sql)) << sql;
  // Two equal but empty answers would pass the comparison above; this shows that the primary holds
  // one item and that it is applied.
  EXPECT_EQ(primary.q("SELECT status FROM settlement_batch_items"), "applied");

  // Each shown amount can be spent, exactly.
  for (const auto& [from, units] : want) {
    // The whole shown balance is sent, so a figure above what the ledger lets the wallet spend
    // would fail here. This comes after the comparison of the relays because it changes the
    // primary's balances.
    const TestWallet& w = from == alice.walletID ? alice : bob;
    Answer spent =
        settlePost(primary, "/wallet/transfer", signedTransferBody(w, carol.walletID, units, unixNowMicro()));
    EXPECT_EQ(spent.status, 200) << spent.body;
  }

  // The reconciler of a node started afresh finds nothing to rebuild, and the
  // supply audit is balanced.
  primary.node.reset();
  primary.exec(
      "UPDATE wallet_balance_cache_state SET status = 'rebuild_required', last_reconciled_at = NULL");
  ASSERT_TRUE(primary.start(env));
  std::string state;
  for (int i = 0; i < 200; ++i) {
    // No row matches until the restarted node has reconciled. "ok|" is the status ok followed by
    // an empty last_error; on timeout state stays empty and the check fails.
    state = primary.q(
        "SELECT status, COALESCE(last_error, '') FROM wallet_balance_cache_state WHERE"
        " last_reconciled_at IS NOT NULL");
    if (!state.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(state, "ok|");
  Answer summary = primary.node->request("GET", "/explorer/summary");
  // audit has to stay alive as long as balanced is used, since that pointer leads into it.
  const Json audit = parseBody(summary);
  const Json* balanced = findKey(audit, {"is_balanced"});
  ASSERT_NE(balanced, nullptr) << summary.body;
  EXPECT_TRUE(balanced->is_bool() && balanced->as_bool()) << summary.body;
}

}  // namespace
}  // namespace meshd_test
