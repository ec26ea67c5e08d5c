// Holds, legacy read settlements and delegated spend rules that a proven peer
// hands to a running relay: A is the governance (wallet-ledger) primary, B a
// replica whose registry holds A's node key, so every call A signs passes B's
// peer proof. B takes a change only with what it checks from its own data:
// forged rows are refused with nothing changed, and the events of the real
// producers (a vote's deposit lock and its release after finalization, a
// settlement B holds, rules signed over the full and the old text) end on B as
// they stand on A.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "meshd/chain/entry.h"
#include "meshd/chain/entry_writer.h"
#include "meshd/chain/store.h"
#include "meshd/chain/sync.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/timefmt.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/replication/network_events.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/crypto/digest.h"
#include "platform/db/tx.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/ledger_relays.h"
#include "support/meshd_db_fixture.h"
#include "support/relay_node.h"
#include "vote_requests.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::governance::test_support::signedPayload;
using meshd::governance::test_support::Signer;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;

using meshd::frame::unixNow;
int64_t nowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hexOf(std::string_view seed, size_t bytes) {
  auto d = platform::crypto::sha3_256(seed);
  return platform::crypto::hexEncode(platform::crypto::ByteView(d.data(), bytes));
}

const std::string S(32, 'S'), R(32, 'R');
constexpr int64_t kLegacyCreated = 1786320000000000 - 60'000'000;

class PeerMoneyAuthorization : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Relay* r : {&a_, &b_}) {
      ASSERT_TRUE(r->database());
      certifiedNetworkRows(*r, a_, {&a_, &b_}, alice_);
      r->exec(
          "INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, status, score_ppm)"
          " VALUES ('2026-12-01', '" +
          a_.name + "', 'relay', 'finalized', 0), ('2026-12-01', '" + b_.name +
          "', 'relay', 'finalized', 0);" + fundedVoterRows(proposer_, 20000));
    }
    a_.exec(
        "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
    env_ = kCertifiedLedgerSwitches;
    env_["RELAY_GOVERNANCE_MUTATIONS_ENABLED"] = "1";
    env_["RELAY_GOVERNANCE_DEV_MODE"] = "0";
    env_["RELAY_SYSTEM_CHAIN_SOURCE"] = "db";
    env_["RELAY_EARLY_REJECT_ENABLED"] = "0";
    env_["GOVERNANCE_AUTO_FINALIZE_ENABLED"] = "1";
    env_["PENALTY_WALLET_ID"] = penalty_;
    // The settlement rows a test holds on B stand for ones A hands it: B's own
    // materializer would otherwise write their legs itself, racing the handing.
    env_["RELAY_READ_SETTLEMENT_MATERIALIZER_ENABLED"] = "0";
    ASSERT_TRUE(a_.start(env_));
    ASSERT_TRUE(b_.start(env_));
  }

  Answer signedPost(Relay& r, const std::string& path, const Json& body) {
    Json signedBody = signedPayload(proposer_, proposer_.wallet,
                                    "nonce-peer-money-" + std::to_string(++nonce_), unixNow(), body, path);
    return r.node->request("POST", path, dumped(signedBody), {{"Content-Type", "application/json"}});
  }
  // A pull of A's sync log that B runs now. While a pull of B's own from A is
  // under way (A's wakeups start them) B answers at once with nothing pulled,
  // and that one may have passed A's log before the event the test looks for.
  void pullFromA() {
    const std::string running = "\"checkpoint\":\"already_running\"";
    Answer pulled;
    for (auto end = std::chrono::steady_clock::now() + 30s;; std::this_thread::sleep_for(50ms)) {
      pulled = b_.node->request("POST", "/network/relay/sync/pull",
                                dumped(Json::obj({{"peer_id", a_.peerID()}})),
                                {{"Content-Type", "application/json"}});
      if (pulled.status != 200 || pulled.body.find(running) == std::string::npos ||
          std::chrono::steady_clock::now() > end)
        break;
    }
    ASSERT_EQ(pulled.status, 200) << pulled.body;
    ASSERT_EQ(pulled.body.find(running), std::string::npos) << pulled.body;
  }
  // A hands B settlement events as a peer: B computes their hashes itself.
  Answer handToB(const std::vector<Json>& payloads) {
    Json items = Json::array();
    for (const Json& p : payloads)
      items.push_back(Json::obj({{"event_domain", "settlement"},
                                 {"source_peer_id", a_.peerID()},
                                 {"lifecycle_state", "applied"},
                                 {"payload", p}}));
    const std::string path = "/network/relay/events/apply";
    const std::string body = dumped(Json::obj({{"items", items}}));
    return b_.node->request("POST", path, body, signedPeerHeaders(a_, b_, path, body));
  }
  Answer syncApplyToB(const Json& event) {
    const std::string path = "/network/relay/sync/apply";
    const std::string body = dumped(Json::obj({{"events", Json::arr({event})}}));
    return b_.node->request("POST", path, body, signedPeerHeaders(a_, b_, path, body));
  }
  // B's balances, holds, rules and supply.
  std::string stateOfB() {
    return b_.q(
        "SELECT (SELECT count(*) FROM ttx),"
        " (SELECT COALESCE(string_agg(wallet_id || ':' || balance, ',' ORDER BY wallet_id), '')"
        "  FROM wallet_ledger_projection),"
        " (SELECT COALESCE(string_agg(hold_id || ':' || status || ':' || amount_units, ',' ORDER BY "
        "hold_id), '')"
        "  FROM wallet_balance_holds),"
        " (SELECT count(*) FROM delegated_spend_rules),"
        " (SELECT COALESCE(string_agg(total_circulation::text, ','), '') FROM total_circulation_cache)");
  }
  // The payload of A's own settlement event of that type for the vote, once
  // A's outbox has written it.
  Json eventOfA(const std::string& type, const std::string& voteID) {
    const std::string sql =
        "SELECT payload::text FROM relay_event_log WHERE event_domain = 'settlement'"
        " AND payload->>'event_type' = '" +
        type + "' AND payload->>'reference_id' = '" + voteID + "' LIMIT 1";
    std::string got;
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      got = a_.q(sql);
      if (!got.empty()) break;
    }
    auto parsed = platform::json::parse(got);
    EXPECT_TRUE(parsed) << type << " of " << voteID << " never reached A's event log";
    return parsed ? *parsed : Json::object();
  }
  std::string waitOnA(const std::string& sql, const std::string& want) {
    std::string got;
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      got = a_.q(sql);
      if (got == want) break;
    }
    return got;
  }
  // A's sync event of a rule's creation, from A's export.
  Json creationEventOfA(int64_t ruleID) {
    auto exported = a_.node->request("GET", "/network/relay/sync/export?cursor_event_id=&limit=500");
    EXPECT_EQ(exported.status, 200) << exported.body;
    const Json page = parseBody(exported);
    const Json& events = member(page, "events");
    if (events.is_array())
      for (const Json& e : events.as_array())
        if (member(e, "event_type") == Json("WALLET_DSR_CREATE") &&
            member(e, "entity_id") == Json(std::to_string(ruleID)))
          return e;
    ADD_FAILURE() << "no creation event of rule " << ruleID;
    return Json::object();
  }
  // A rule of alice for the delegate created on A with the given grants; its id.
  int64_t createRuleOnA(const TestWallet& delegate) {
    Json body = Json::obj({{"wallet_id", alice_.walletID},
                           {"delegate_pubkey", delegate.signKey},
                           {"created", nowMicro()},
                           {"creation_signature", "pending"},
                           {"permissions", Json::obj({{"can_read", true}})},
                           {"transfer_scope", "relay_only"},
                           {"limits", Json::obj({{"daily_limit", 1000}})}});
    body["creation_signature"] = meshd::wallets::test_support::dsrCreationSignature(alice_, body);
    auto a =
        a_.node->request("POST", "/wallet/dsr/create", dumped(body), {{"Content-Type", "application/json"}});
    EXPECT_EQ(a.status, 200) << a.body;
    return meshd::frame::relayInt(member(parseBody(a), "dsr_id"));
  }
  // The event as another event: its inner rule changed, a new id, its hash by the log's rule.
  static Json reissued(Json event, const std::string& id, const std::function<void(Json&)>& change) {
    Json payload = member(event, "payload");
    Json inner = member(payload, "payload");
    change(inner);
    payload["payload"] = inner;
    event["payload"] = payload;
    event["event_id"] = id;
    event["payload_hash"] = *meshd::frame::canonicalHash(payload);
    return event;
  }
  // A fast read settlement from before the cutoff, in the legacy form: hashes only.
  Json legacySettlement(const std::string& nonceID, int64_t units) {
    return Json::obj({{"event_type", "read_nonce_fast_settlement_materialized"},
                      {"settlement_id", 7},
                      {"nonce_id", nonceID},
                      {"wallet_id", alice_.walletID},
                      {"server_wallet_id", S},
                      {"relay_wallet_id", R},
                      {"scope", "read"},
                      {"server_amount_units", units},
                      {"relay_amount_units", units},
                      {"balance_after_units", Json::number_text("0")},
                      {"created_micro", kLegacyCreated},
                      {"server_tx_hash", hexOf(nonceID + ":server-tx", 16)},
                      {"relay_tx_hash", hexOf(nonceID + ":relay-tx", 16)},
                      {"sign_hash", hexOf(nonceID + ":sign", 32)},
                      {"sign_relay_hash", hexOf(nonceID + ":sign-relay", 32)},
                      {"sign", ""},
                      {"sign_relay", ""},
                      {"blocks_count", 1},
                      {"total_bytes", 0}});
  }
  static std::string holdRow(Relay& r, const std::string& voteID) {
    return r.q(
        "SELECT hold_id, wallet_id, amount_units, status, reason, reference_type, idempotency_key"
        " FROM wallet_balance_holds WHERE reference_id = '" +
        voteID + "'");
  }

  // A's network events after B's heads for A, as B's anti-entropy pulls
  // them: "pulled|applied".
  std::string antiEntropyFromA() {
    Answer ran = b_.node->request("POST", "/network/relay/anti-entropy/run",
                                  dumped(Json::obj({{"peer_url", a_.url}, {"dry_run", false}})),
                                  {{"Content-Type", "application/json"}});
    EXPECT_EQ(ran.status, 202) << ran.body;
    const Json run = parseBody(ran);
    return meshd::frame::relayString(member(run, "pulled_events")) + "|" +
           meshd::frame::relayString(member(run, "applied_events"));
  }
  // The relay's history of the vote as if it had been opened and cast `back`
  // seconds earlier: the vote's times moved, every entry from its open on
  // sealed again by the chain's rule with its sync event, and its job due.
  static void backdateVote(Relay& r, const std::string& voteID, int64_t back) {
    auto ctx = platform::Context().with_timeout(30s);
    auto conn = r.pool->acquire(ctx);
    ASSERT_TRUE(conn) << conn.error().message();
    auto tx = platform::db::Tx::begin(ctx, *conn);
    ASSERT_TRUE(tx) << tx.error().message();
    auto rows = tx->query(ctx, "SELECT " + std::string(meshd::chain::kSystemChainEntryColumns) +
                                   " FROM system_chain_entries ORDER BY chain_id, revision");
    ASSERT_TRUE(rows) << rows.error().message();
    std::optional<std::string> relinked;  // the new hash of the entry before, once one moved
    std::string chain;
    int moved = 0;
    for (auto row : *rows) {
      auto e = meshd::chain::scanSystemChainEntry(row);
      ASSERT_TRUE(e) << e.error().message();
      if (e->ChainID != chain) relinked.reset();
      chain = e->ChainID;
      const std::string kind = e->EntryType;
      Json& p = e->Payload;
      const bool opened = kind == "VOTE_OPENED" && member(member(p, "vote"), "vote_id") == Json(voteID);
      const bool cast = kind == "VOTE_CAST" && member(member(p, "cast"), "vote_id") == Json(voteID);
      if (opened)
        for (const char* key : {"vote_start_unix", "vote_end_unix", "finalize_due_at_unix"})
          p["vote"][key] = meshd::frame::relayInt(member(member(p, "vote"), key)) - back;
      if (cast)
        p["cast"]["created_at_unix"] =
            meshd::frame::relayInt(member(member(p, "cast"), "created_at_unix")) - back;
      if (opened || cast) {
        e->CreatedAt -= back;
        if (e->EffectiveFrom) *e->EffectiveFrom -= back;
        ++moved;
      } else if (!relinked) {
        continue;
      }
      auto sealed = meshd::chain::BuildSystemChainEntry(
          e->ChainID, e->EntryType, e->Revision, e->Payload, relinked ? relinked : e->PrevEntryHash,
          e->CreatedAt, e->EffectiveFrom, e->SignerWalletID, e->Signature, e->Status);
      ASSERT_TRUE(sealed) << sealed.error().message();
      auto updated = tx->exec(
          ctx,
          "UPDATE system_chain_entries SET entry_id = $1, payload_json = $2::jsonb, payload_hash = $3,"
          " prev_entry_hash = $4, entry_hash = $5, created_at = to_timestamp($6::bigint) AT TIME ZONE 'UTC',"
          " effective_from = to_timestamp($7::bigint) WHERE chain_id = $8 AND revision = $9",
          {sealed->EntryID, platform::json::dump(sealed->Payload).value_or("{}"), sealed->PayloadHash,
           sealed->PrevEntryHash ? platform::db::Param(*sealed->PrevEntryHash)
                                 : platform::db::Param(std::nullopt),
           sealed->EntryHash, sealed->CreatedAt,
           sealed->EffectiveFrom ? platform::db::Param(*sealed->EffectiveFrom)
                                 : platform::db::Param(std::nullopt),
           sealed->ChainID, sealed->Revision});
      ASSERT_TRUE(updated && *updated == 1) << (updated ? "no row" : updated.error().message());
      ASSERT_TRUE(tx->exec(ctx, "DELETE FROM relay_sync_events WHERE event_id = $1",
                           {"system_chain_" + e->EntryHash}));
      // Signed as the relay's own appends are, so that its peers take it.
      const meshd::chain::EntryWriterSigner signer = [&r](const meshd::chain::SystemChainEntry& entry,
                                                          Json& payload) {
        const std::string url = meshd::frame::normalizeRelayBaseURL(r.url);
        const std::string text = meshd::chain::entryWriterSigningText(url, entry.EntryHash);
        auto sig = meshd::traffic::signMLDSA65(
            r.key.secretKey, meshd::traffic::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        if (!sig) return;
        payload[std::string(meshd::chain::kEntryWriterRelayKey)] = url;
        payload[std::string(meshd::chain::kEntryWriterSignatureKey)] =
            platform::crypto::hexEncode(platform::crypto::ByteView(*sig));
      };
      auto synced = meshd::chain::appendSystemChainSyncEventTx(ctx, *tx, *sealed, &signer);
      ASSERT_TRUE(synced) << synced.error().message();
      relinked = sealed->EntryHash;
    }
    ASSERT_EQ(moved, 2) << "the vote's open and cast";
    ASSERT_TRUE(tx->exec(ctx,
                         "UPDATE governance_finalization_jobs SET due_at = now() - interval '1 second',"
                         " next_attempt_at = now() WHERE proposal_id = $1",
                         {voteID}));
    ASSERT_TRUE(tx->commit(ctx));
    ASSERT_TRUE(conn->exec(ctx, "SELECT pg_notify('governance_finalization_due', $1)", {voteID}));
  }
  // What the vote moved on the relay: balances, holds and ledger rows of the
  // proposer and the penalty wallet, and the units all wallets hold.
  std::string depositState(Relay& r, const std::string& voteID) {
    return r.q(
        "SELECT (SELECT string_agg(wallet_id || ':' || balance, ',' ORDER BY wallet_id) FROM"
        " wallet_ledger_projection WHERE wallet_id IN ('" +
        proposer_.wallet + "', '" + penalty_ +
        "')), (SELECT sum(balance) FROM wallet_ledger_projection),"
        " (SELECT string_agg(hold_id || ':' || status || ':' || amount_units, ',') FROM wallet_balance_holds"
        "  WHERE reference_id = '" +
        voteID +
        "'), (SELECT string_agg(encode(tx_hash, 'hex') || ':' || sender || '>' || receiver || ':' ||"
        "  amount_units || ':' || status, ',') FROM wallet_ledger_transfers WHERE reference_id = '" +
        voteID + "')");
  }

  Relay a_{"peer_money_", "a", 0xa1};
  Relay b_{"peer_money_", "b", 0xa2};
  TestWallet alice_ = testWallet(0xa3);
  Signer proposer_ = meshd::governance::test_support::signer(0xa4);
  const std::string penalty_ = testWallet(0xa7).walletID;
  std::map<std::string, std::string> env_;
  int nonce_ = 0;
};

TEST_F(PeerMoneyAuthorization, BTakesOnlyWhatItChecksItself) {
  // B's proposer has every unit held already: A's lock cannot fit there yet.
  b_.exec(
      "INSERT INTO wallet_balance_holds (hold_id, wallet_id, amount_units, status, reason, reference_type,"
      " reference_id, idempotency_key) VALUES ('hold-blocking', '" +
      proposer_.wallet + "', 20000000000000, 'active', 'test', 'test', 'blocking', 'blocking')");
  Answer opened = signedPost(a_, "/network/vote/open", settingsVoteBody("vote-p-1", proposer_.wallet));
  ASSERT_EQ(opened.status, 201) << opened.body << a_.node->log();
  const Json lock = eventOfA("wallet_balance_hold_locked", "vote-p-1");
  ASSERT_NO_FATAL_FAILURE(pullFromA());
  ASSERT_EQ(b_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_OPENED'"), "1");

  // Forged rows, each refused with B's money and rights as they were.
  Json neverOpened = lock;
  neverOpened["wallet_id"] = alice_.walletID;
  neverOpened["amount_units"] = "1000";
  neverOpened["reference_id"] = "vote-never-opened";
  neverOpened["idempotency_key"] = "governance:deposit:lock:vote-never-opened";
  neverOpened["hold_id"] =
      meshd::ledger::deterministicLedgerID("hold", "governance:deposit:lock:vote-never-opened");
  Json releaseUnfinalized = lock;
  releaseUnfinalized["event_type"] = "wallet_balance_hold_released";
  releaseUnfinalized["hold_event_type"] = "released";
  releaseUnfinalized["idempotency_key"] = "governance:deposit:settle:vote-p-1:rejected";
  Json captureUnfinalized = lock;
  captureUnfinalized["event_type"] = "wallet_balance_hold_captured";
  captureUnfinalized["hold_event_type"] = "captured";
  captureUnfinalized["idempotency_key"] = "governance:deposit:settle:vote-p-1:complaint_won";
  captureUnfinalized["to_wallet_id"] = alice_.walletID;
  Json otherAmount = lock;
  otherAmount["amount_units"] = "1";
  const struct {
    const char* name;
    Json payload;
  } forged[] = {
      {"hold on a wallet that never opened a vote", neverOpened},
      {"release with no finalized vote", releaseUnfinalized},
      {"capture with no finalized vote", captureUnfinalized},
      {"lock of another amount than the vote's", otherAmount},
      {"lock beyond the wallet's available units here", lock},
      {"backdated legacy settlement", legacySettlement("nonce-backdated", 1000)},
  };
  const std::string before = stateOfB();
  for (const auto& row : forged) {
    Answer a = handToB({row.payload});
    EXPECT_EQ(a.status, 409) << row.name << ": " << a.body;
    EXPECT_EQ(stateOfB(), before) << row.name;
  }
  EXPECT_EQ(holdRow(b_, "vote-p-1"), "");

  // A rule whose grants were widened after its owner signed them.
  const int64_t ruleID = createRuleOnA(testWallet(0xa5));
  ASSERT_GT(ruleID, 0);
  const Json creation = creationEventOfA(ruleID);
  Json widened = reissued(creation, "forged-widened-rule", [](Json& rule) {
    rule["can_write"] = true;
    rule["can_transfer"] = true;
    rule["transfer_scope"] = "any";
  });
  Answer refusedRule = syncApplyToB(widened);
  ASSERT_EQ(refusedRule.status, 200) << refusedRule.body;
  EXPECT_EQ(meshd::frame::relayString(member(member(parseBody(refusedRule), "summary"), "conflicts")), "1")
      << refusedRule.body;
  EXPECT_EQ(stateOfB(), before);

  // The real producers, applied on B as on A.
  b_.exec("DELETE FROM wallet_balance_holds WHERE hold_id = 'hold-blocking'");
  Answer locked = handToB({lock});
  EXPECT_EQ(locked.status, 202) << locked.body;
  EXPECT_EQ(holdRow(b_, "vote-p-1"), holdRow(a_, "vote-p-1"));
  EXPECT_NE(holdRow(a_, "vote-p-1").find("|active|"), std::string::npos) << holdRow(a_, "vote-p-1");

  Answer cast = signedPost(a_, "/network/vote/cast", castBody("vote-p-1", proposer_.wallet, "YES"));
  ASSERT_EQ(cast.status, 201) << cast.body;
  EXPECT_EQ(waitOnA("SELECT status FROM wallet_balance_holds WHERE reference_id = 'vote-p-1'", "released"),
            "released")
      << a_.node->log();
  const Json release = eventOfA("wallet_balance_hold_released", "vote-p-1");
  ASSERT_NO_FATAL_FAILURE(pullFromA());
  Answer released = handToB({release});
  EXPECT_EQ(released.status, 202) << released.body;
  EXPECT_EQ(holdRow(b_, "vote-p-1"), holdRow(a_, "vote-p-1"));

  // A legacy settlement B holds itself; one it holds that would take the payer below zero is refused.
  auto holdOnB = [&](const std::string& nonce, int64_t units) {
    b_.exec(
        "INSERT INTO relay_read_settlements (nonce_id, wallet_id, server_wallet_id, relay_wallet_id, scope,"
        " server_amount_units, relay_amount_units, balance_after_units, created_micro, server_tx_hash,"
        " relay_tx_hash, sign_hash, sign_relay_hash, blocks_count, request_hash) VALUES ('" +
        nonce + "', '" + alice_.walletID + "', '" + S + "', '" + R + "', 'read', " + std::to_string(units) +
        ", " + std::to_string(units) + ", 0, " + std::to_string(kLegacyCreated) + ", decode('" +
        hexOf(nonce + ":server-tx", 16) + "', 'hex'), decode('" + hexOf(nonce + ":relay-tx", 16) +
        "', 'hex'), decode('" + hexOf(nonce + ":sign", 32) + "', 'hex'), decode('" +
        hexOf(nonce + ":sign-relay", 32) + "', 'hex'), 1, '\\x00')");
  };
  holdOnB("nonce-held", 1000);
  Answer settled = handToB({legacySettlement("nonce-held", 1000)});
  EXPECT_EQ(settled.status, 202) << settled.body;
  EXPECT_EQ(b_.q("SELECT count(*), sum(amount) FROM ttx WHERE sender = '" + alice_.walletID + "'"), "2|2000");
  holdOnB("nonce-overdraw", 30'000'000'000);
  const std::string settledState = stateOfB();
  Answer overdraw = handToB({legacySettlement("nonce-overdraw", 30'000'000'000)});
  EXPECT_EQ(overdraw.status, 409) << overdraw.body;
  EXPECT_EQ(stateOfB(), settledState);

  // The owner's rule over the full text, and one over the old text with the narrowest grants.
  Answer takenRule = syncApplyToB(creation);
  ASSERT_EQ(takenRule.status, 200) << takenRule.body;
  const std::string rule =
      "SELECT wallet_id, can_read, can_write, can_transfer, transfer_scope, COALESCE(allowed_wallets, "
      "'null'),"
      " daily_limit FROM delegated_spend_rules WHERE id = " +
      std::to_string(ruleID);
  EXPECT_EQ(b_.q(rule), a_.q(rule));
  EXPECT_EQ(b_.q(rule), alice_.walletID + "|1|0|0|relay_only|null|1000");

  const TestWallet oldDelegate = testWallet(0xa6);
  const int64_t created = nowMicro();
  Json oldText = reissued(creation, "old-text-rule", [&](Json& r) {
    r["id"] = ruleID + 100;
    r["delegate_pubkey"] = oldDelegate.signKey;
    r["created"] = created;
    r["can_transfer"] = true;
    r["transfer_scope"] = "any";
    r["creation_signature"] =
        alice_.signDigestOf(alice_.walletID + "|" + oldDelegate.signKey + "|" + std::to_string(created));
  });
  Answer narrowed = syncApplyToB(oldText);
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  EXPECT_EQ(b_.q("SELECT can_read, can_write, can_transfer, transfer_scope, allowed_wallets"
                 " FROM delegated_spend_rules WHERE id = " +
                 std::to_string(ruleID + 100)),
            "0|0|0|whitelist|[]");
}

}  // namespace
}  // namespace meshd_test

namespace meshd_test {
namespace {

// A vote that COMPLAINT wins on A: A's finalizer takes the proposer's deposit
// to the penalty wallet, and B carries out the capture (the transfer that
// captures the hold its lock event placed) exactly as A did once B's own
// chain holds the finalized vote.
// B offered A's deposit lock while B's sync log is behind A's: the refusal,
// however old, holds B's head, and the lock enters B's log once B's chain
// holds the vote. A refusal counted as final here would leave B's event log
// without it for good.
TEST_F(PeerMoneyAuthorization, ARefusalWhileTheSyncLogIsBehindHoldsTheHeadPastTheGrace) {
  b_.node.reset();
  // A rule ahead of the vote in A's sync log, which B has never seen: a pull
  // of one event takes it and finds more, never the vote's entry. (What else
  // of A's log the B of SetUp took before it stopped is left to chance.)
  ASSERT_GT(createRuleOnA(testWallet(0xa8)), 0);
  Answer opened = signedPost(a_, "/network/vote/open", settingsVoteBody("vote-l-1", proposer_.wallet));
  ASSERT_EQ(opened.status, 201) << opened.body << a_.node->log();
  const std::string lockOnB = "SELECT count(*) FROM relay_event_log WHERE payload->>'reference_id' = 'vote-l-1'";
  ASSERT_EQ(waitOnA(lockOnB, "1"), "1") << "A's outbox never wrote the lock";
  auto env = env_;
  env["RELAY_SYNC_EVENT_WORKER_ENABLED"] = "0";
  // Only the test's own runs pull A's events, so that each sees the head the last one left.
  env["RELAY_ANTI_ENTROPY_ENABLED"] = "0";
  env["RELAY_SYNC_WAKEUP_PULL_ENABLED"] = "0";
  ASSERT_TRUE(b_.start(env));
  EXPECT_EQ(antiEntropyFromA(), "1|0");
  EXPECT_EQ(b_.q(lockOnB), "0");
  // First refused ten minutes ago; and a pull of one event finds more of A's log.
  b_.exec("UPDATE relay_sync_conflicts SET created_at = now() - interval '10 minutes'"
          " WHERE entity_type = 'relay_network_event'");
  Answer one = b_.node->request("POST", "/network/relay/sync/pull",
                                dumped(Json::obj({{"peer_id", a_.peerID()}, {"limit", 1}, {"pages", 1}})),
                                {{"Content-Type", "application/json"}});
  ASSERT_EQ(one.status, 200) << one.body;
  ASSERT_NE(one.body.find("\"has_more\":true"), std::string::npos) << one.body;
  ASSERT_EQ(b_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_OPENED'"), "0");
  EXPECT_EQ(antiEntropyFromA(), "1|0");

  ASSERT_NO_FATAL_FAILURE(pullFromA());
  ASSERT_EQ(b_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_OPENED'"), "1");
  // The head stayed at the lock, which applies now.
  EXPECT_EQ(antiEntropyFromA(), "1|1");
  EXPECT_EQ(b_.q(lockOnB), "1");
  EXPECT_EQ(depositState(b_, "vote-l-1"), depositState(a_, "vote-l-1"));
}

// B restarted (or stopped) after A's deposit lock was first refused, and
// knows nothing yet of how far behind A's sync log it is: however old, the
// refusal holds B's head until a pull has taken A's whole log after the
// grace. The lock then enters B's log; an event that pull does not make
// applicable (a lock of another amount, which A's log also serves) is then
// refused for good and the head moves past both.
TEST_F(PeerMoneyAuthorization, AnOldRefusalHoldsTheHeadUntilAWholePullOfItsPeer) {
  b_.node.reset();
  Answer opened = signedPost(a_, "/network/vote/open", settingsVoteBody("vote-r-1", proposer_.wallet));
  ASSERT_EQ(opened.status, 201) << opened.body << a_.node->log();
  const Json lock = eventOfA("wallet_balance_hold_locked", "vote-r-1");
  Json other = lock;
  other["amount_units"] = "1";
  auto identity = meshd::replication::relayNetworkEventIdentityOf("settlement", "", a_.peerID(), other);
  ASSERT_TRUE(identity);
  a_.exec("INSERT INTO relay_event_log (event_hash, event_domain, source_peer_id, source_relay_url, operation_id,"
          " lifecycle_state, config_epoch, membership_epoch, payload, payload_hash)"
          " SELECT '" + identity->eventHash + "', event_domain, source_peer_id, source_relay_url, operation_id,"
          " lifecycle_state, config_epoch, membership_epoch, '" + dumped(other) + "'::jsonb, '" +
          identity->payloadHash + "' FROM relay_event_log WHERE payload->>'reference_id' = 'vote-r-1'");
  const std::string inLogOfB =
      "SELECT COALESCE(string_agg(payload->>'amount_units', ','), '') FROM relay_event_log"
      " WHERE payload->>'reference_id' = 'vote-r-1'";
  auto env = env_;
  env["RELAY_SYNC_EVENT_WORKER_ENABLED"] = "0";
  env["RELAY_ANTI_ENTROPY_ENABLED"] = "0";
  env["RELAY_SYNC_WAKEUP_PULL_ENABLED"] = "0";
  ASSERT_TRUE(b_.start(env));
  EXPECT_EQ(antiEntropyFromA(), "2|0");
  // First refused ten minutes ago, before B's restart.
  b_.exec("UPDATE relay_sync_conflicts SET created_at = now() - interval '10 minutes'"
          " WHERE entity_type = 'relay_network_event'");
  EXPECT_EQ(antiEntropyFromA(), "2|0");
  EXPECT_EQ(antiEntropyFromA(), "2|0") << "refused for good before B took A's whole log";
  EXPECT_EQ(b_.q(inLogOfB), "");

  // Two pulls: the first brings the vote's entry (its page may leave the
  // lock's own sync event to the repair, when the lock's settlement ran
  // before the entry was there), the second takes and refuses nothing, so B
  // has A's whole log. The lock then applies and the other is refused for good.
  ASSERT_NO_FATAL_FAILURE(pullFromA());
  ASSERT_EQ(b_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_OPENED'"), "1");
  ASSERT_NO_FATAL_FAILURE(pullFromA());
  EXPECT_EQ(antiEntropyFromA(), "2|1");
  EXPECT_EQ(b_.q(inLogOfB), meshd::frame::relayString(member(lock, "amount_units")));
  EXPECT_EQ(depositState(b_, "vote-r-1"), depositState(a_, "vote-r-1"));
  EXPECT_EQ(antiEntropyFromA(), "0|0");
}

// A page whose first lock applies and whose second waits for its vote: B's
// head moves up to the waiting one, which alone is asked for again.
TEST_F(PeerMoneyAuthorization, TheHeadMovesUpToTheFirstWaitingEvent) {
  auto env = env_;
  env["RELAY_SYNC_EVENT_WORKER_ENABLED"] = "0";
  // Only the test's own runs pull A's events, so that each sees the head the last one left.
  env["RELAY_ANTI_ENTROPY_ENABLED"] = "0";
  env["RELAY_SYNC_WAKEUP_PULL_ENABLED"] = "0";
  b_.node.reset();
  ASSERT_TRUE(b_.start(env));
  Answer first = signedPost(a_, "/network/vote/open", settingsVoteBody("vote-h-1", proposer_.wallet));
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_NO_FATAL_FAILURE(pullFromA());
  Answer second = signedPost(a_, "/network/vote/open", settingsVoteBody("vote-h-2", proposer_.wallet));
  ASSERT_EQ(second.status, 201) << second.body;
  ASSERT_EQ(waitOnA("SELECT count(*) FROM relay_event_log WHERE payload->>'hold_event_type' = 'locked'", "2"),
            "2");
  EXPECT_EQ(antiEntropyFromA(), "2|1");
  EXPECT_EQ(antiEntropyFromA(), "1|0");
  ASSERT_NO_FATAL_FAILURE(pullFromA());
  EXPECT_EQ(antiEntropyFromA(), "1|1");
  EXPECT_EQ(depositState(b_, "vote-h-2"), depositState(a_, "vote-h-2"));
  // The wait was recorded as a refusal; taken now, it is no longer one.
  EXPECT_EQ(b_.q("SELECT status || ':' || COALESCE(resolution, '') FROM relay_sync_conflicts"
                 " WHERE entity_type = 'relay_network_event'"),
            "resolved:event_applied");
}

// A transfer B holds already under the certificate an event carries is taken
// as applied without its key lock, while another session holds that lock past
// the apply's deadline: A's network event offered as new to B's log (the sync
// log brought the transfer) and then again, and the sync log's event again. A
// copy under another certificate is checked as any new event, and refused.
TEST_F(PeerMoneyAuthorization, ATransferInPlaceIsTakenFromTheEventsWithoutItsKeyLock) {
  auto env = env_;
  env["RELAY_SYNC_EVENT_WORKER_ENABLED"] = "0";
  env["RELAY_ANTI_ENTROPY_ENABLED"] = "0";
  env["RELAY_SYNC_WAKEUP_PULL_ENABLED"] = "0";
  b_.node.reset();
  ASSERT_TRUE(b_.start(env));
  const std::string bob = testWallet(0xa9).walletID;
  Answer sent = a_.node->request("POST", "/wallet/transfer",
                                 dumped(signedTransferBody(alice_, bob, "1000", nowMicro())),
                                 {{"Content-Type", "application/json"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string eventText = waitOnA(
      "SELECT count(*) FROM relay_event_log WHERE payload->>'event_type' = 'certified_wallet_transfer_applied'",
      "1");
  ASSERT_EQ(eventText, "1");
  auto parsed = platform::json::parse(
      a_.q("SELECT payload::text FROM relay_event_log WHERE payload->>'event_type' ="
           " 'certified_wallet_transfer_applied'"));
  ASSERT_TRUE(parsed && parsed->is_object());
  const Json event = *parsed;
  ASSERT_NO_FATAL_FAILURE(pullFromA());
  const std::string key = b_.q("SELECT idempotency_key FROM wallet_ledger_transfers");
  ASSERT_FALSE(key.empty()) << "the sync log did not bring A's transfer";
  const std::string before = stateOfB();

  auto ctx = platform::Context().with_timeout(60s);
  auto conn = b_.pool->acquire(ctx);
  ASSERT_TRUE(conn) << conn.error().message();
  auto held = platform::db::Tx::begin(ctx, *conn);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(held->query(ctx, "SELECT pg_advisory_xact_lock(hashtext($1))", {"wallet-ledger-certified:" + key}));

  const std::string counts[] = {"1|0|0", "1|1|0"};  // applied|duplicates|conflicts: new to the log, then again
  for (const std::string& want : counts) {
    Answer handed = handToB({event});
    ASSERT_EQ(handed.status, 202) << handed.body;
    const Json result = member(parseBody(handed), "result");
    EXPECT_EQ(meshd::frame::relayString(member(result, "applied")) + "|" +
                  meshd::frame::relayString(member(result, "duplicates")) + "|" +
                  meshd::frame::relayString(member(result, "conflicts")),
              want)
        << handed.body;
  }
  EXPECT_EQ(b_.q("SELECT count(*) FROM relay_event_log WHERE payload->>'event_type' ="
                 " 'certified_wallet_transfer_applied'"),
            "1");
  // The sync log's copy of the same transfer, delivered again, is projected
  // from what is in place, without waiting on the lock either.
  auto exported = a_.node->request("GET", "/network/relay/sync/export?cursor_event_id=&limit=500");
  ASSERT_EQ(exported.status, 200) << exported.body;
  Json syncEvent;
  const Json page = parseBody(exported);
  if (const Json& events = member(page, "events"); events.is_array())
    for (const Json& e : events.as_array())
      if (member(e, "event_type") == Json("certified_wallet_transfer_applied")) syncEvent = e;
  ASSERT_TRUE(syncEvent.is_object()) << exported.body;
  Answer projected = syncApplyToB(syncEvent);
  ASSERT_EQ(projected.status, 200) << projected.body;
  EXPECT_NE(projected.body.find("\"projected\":1"), std::string::npos) << projected.body;
  EXPECT_NE(projected.body.find("\"conflicts\":0"), std::string::npos) << projected.body;
  // Another certificate for the transfer is no copy of what B holds: it is
  // checked as any new event, and refused.
  Json forged = event;
  forged["round_id"] = "forged-round";
  Answer refused = handToB({forged});
  EXPECT_EQ(meshd::frame::relayString(member(member(parseBody(refused), "result"), "applied")), "0")
      << refused.body;
  ASSERT_TRUE(held->rollback(ctx));
  EXPECT_EQ(stateOfB(), before);
}

// B pulls A's settlement events before A's chain: they are refused, held and
// taken when offered again after the chain came.
TEST_F(PeerMoneyAuthorization, ComplaintWonDepositCaptureAppliesOnThePeerAsOnThePrimary) {
  b_.node.reset();  // B comes back only once A's vote has run its course
  Answer opened = signedPost(a_, "/network/vote/open", settingsVoteBody("vote-c-1", proposer_.wallet));
  ASSERT_EQ(opened.status, 201) << opened.body << a_.node->log();
  Answer cast = signedPost(a_, "/network/vote/cast", castBody("vote-c-1", proposer_.wallet, "COMPLAINT"));
  ASSERT_EQ(cast.status, 201) << cast.body;
  // No test waits out a vote's days: the vote ran eleven days ago.
  ASSERT_NO_FATAL_FAILURE(backdateVote(a_, "vote-c-1", 11 * 86400));
  EXPECT_EQ(waitOnA("SELECT status FROM wallet_balance_holds WHERE reference_id = 'vote-c-1'", "captured"),
            "captured")
      << a_.node->log();
  EXPECT_EQ(a_.q("SELECT payload_json -> 'result' ->> 'status' FROM system_chain_entries"
                 " WHERE entry_type = 'VOTE_FINALIZED'"),
            "complaint_won");
  const Json capture = eventOfA("certified_wallet_transfer_applied", "vote-c-1");
  const std::string onA = depositState(a_, "vote-c-1");
  EXPECT_EQ(a_.q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + penalty_ + "'"),
            kSettingsDepositUnits);

  auto env = env_;
  env["RELAY_SYNC_EVENT_WORKER_ENABLED"] = "0";  // B takes A's chain only when the test pulls it
  ASSERT_TRUE(b_.start(env));
  const std::string before = stateOfB();
  // The lock and the capture, both refused: B's chain holds no such vote yet,
  // and a refused event is not kept in the log B serves.
  EXPECT_EQ(antiEntropyFromA(), "2|0");
  EXPECT_EQ(b_.q("SELECT count(*) FROM relay_event_log WHERE payload->>'reference_id' = 'vote-c-1'"
                 " AND payload->>'event_type' = 'certified_wallet_transfer_applied'"),
            "0");
  EXPECT_EQ(stateOfB(), before) << "B took the vote's money before its chain held the vote";

  ASSERT_NO_FATAL_FAILURE(pullFromA());
  ASSERT_EQ(b_.q("SELECT payload_json -> 'result' ->> 'status' FROM system_chain_entries"
                 " WHERE entry_type = 'VOTE_FINALIZED'"),
            "complaint_won");
  // The head stayed before them, so the next runs offer both again.
  std::string onB;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms)) {
    onB = depositState(b_, "vote-c-1");
    if (onB == onA) break;
    (void)antiEntropyFromA();
  }
  EXPECT_EQ(onB, onA) << b_.node->log();
  EXPECT_NE(onA.find(":captured:"), std::string::npos) << onA;

  // Offered once more, it moves nothing again. B's own anti-entropy may be
  // carrying it out again at the same moment: one of the two then loses its
  // serializable transaction and is refused, which moves nothing either.
  const std::string settled = stateOfB();
  Answer again;
  for (int i = 0; i < 20; ++i, std::this_thread::sleep_for(100ms)) {
    again = handToB({capture});
    EXPECT_EQ(stateOfB(), settled);
    if (again.status == 202) break;
  }
  EXPECT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(depositState(b_, "vote-c-1"), onA);
}

}  // namespace
}  // namespace meshd_test
