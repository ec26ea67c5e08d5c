// A peer's certified transfer applied from its settlement event: one node
// certifies a signed transfer, another applies the event on a database of its
// own. Repeats, conflicts, foreign votes, a sender without funds and a
// signature that does not verify against the sender's key on this node.
#include "meshd/ledger/certified_peer_apply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "meshd/ledger/certificate_signature.h"
#include "meshd/ledger/certified_in_place.h"
#include "meshd/ledger/certified_peer_run.h"
#include "meshd/ledger/certified_test_support.h"
#include "meshd/ledger/state.h"
#include "meshd/wallets/wallets_test_support.h"

namespace meshd::ledger {
namespace {

using namespace test_support;
using wallets::test_support::TestWallet;
using wallets::test_support::testWallet;

int64_t nowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PeerApply : public CertifiedTest {
 protected:
  void SetUp() override {
    openCertified("ledger_peer_apply_origin");
    wallets::test_support::enableSignatureVerifier(app_, LATTIX_BINARY_PATH);
    withKeysAndFunds(app_);
    openPeer(peer_, "ledger_peer_apply_peer");
  }
  // A peer of the origin on a database of its own, holding the same keys and funds.
  void openPeer(frame::App& a, const std::string& database) {
    connect(a, database);
    a.ledger = newState(a);
    a.wallets = wallets::newState(a);
    wallets::test_support::enableSignatureVerifier(a, LATTIX_BINARY_PATH);
    trustOriginOn(a);
    withKeysAndFunds(a);
  }
  void withKeysAndFunds(frame::App& a) {
    execSQL(a, "INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + alice_.walletID + "', '" +
                   alice_.signKey + "'), ('" + mallory_.walletID + "', '" + mallory_.signKey +
                   "'); INSERT INTO minting (receiver, amount) VALUES ('" + alice_.walletID + "', 1000)");
  }

  // The settlement event of a transfer that alice signed, certified on the origin.
  Json certifiedEvent(const std::string& units, const std::string& key) {
    walletTransferRequest r = transferRequest(alice_.walletID, bob_.walletID, units, key);
    r.Microtimestamp = nowMicro();
    r.Memo = "m1";
    r.Signature = alice_.signDigestOf(walletTransferSigningText(r));
    auto m = publicWalletTransferMetadata(app_, ctx(), r, r.Microtimestamp);
    EXPECT_TRUE(m) << m.error().Message;
    auto out = apply(r, m ? *m : WalletLedgerTransferMetadata{});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    Json event = out ? frame::cloneMap(out->Certificate) : Json::object();
    event["event_type"] = kCertifiedTransferAppliedEvent;
    return event;
  }
  std::string peerQ(const std::string& sql) { return rowsText(*peer_.hotPool(), sql); }
  std::string balances() {
    return peerQ("SELECT wallet_id, balance FROM wallet_ledger_projection ORDER BY wallet_id");
  }

  frame::App peer_;
  TestWallet alice_ = testWallet(0x21), mallory_ = testWallet(0x22), bob_ = testWallet(0x23);
};

TEST_F(PeerApply, AppliedOnceThenOnlyItsPayloadIsRewritten) {
  Json event = certifiedEvent("400", "t1");
  ASSERT_TRUE(applyCertifiedWalletTransferEvent(peer_, ctx(), event));
  const std::string after = balances();
  EXPECT_EQ(after, q("SELECT wallet_id, balance FROM wallet_ledger_projection ORDER BY wallet_id"));
  EXPECT_EQ(peerQ("SELECT count(*) FROM ttx"), "1");
  // The receiver was unknown here: it gets its row.
  EXPECT_EQ(peerQ("SELECT count(*) FROM wallet_keys WHERE wallet_id = '" + bob_.walletID + "'"), "1");
  // A peer sends no settlement event of its own.
  EXPECT_EQ(peerQ("SELECT count(*) FROM relay_outbox"), "0");

  ASSERT_TRUE(applyCertifiedWalletTransferEvent(peer_, ctx(), event));
  EXPECT_EQ(balances(), after);
  EXPECT_EQ(peerQ("SELECT count(*) FROM ttx"), "1");
  EXPECT_EQ(peerQ("SELECT count(*) FROM ledger_applied_txs"), "1");
}

// A transfer applied by one path and offered again by the other, under the
// same certificate, is taken as applied with neither its checks nor its key
// lock, alone and as a run; a copy under another certificate goes the whole
// way and is refused.
TEST_F(PeerApply, AnOfferOfATransferInPlaceTakesNoSecondApply) {
  Json event = certifiedEvent("250", "again");
  ASSERT_TRUE(applyCertifiedWalletTransferEvent(peer_, ctx(), event));
  ASSERT_EQ(peer_.ledger->certifiedPeerKeyLocks.load(), 1);
  const std::string stored = peerQ("SELECT payload::text FROM ledger_applied_txs");

  Json forged = event;
  forged["round_id"] = "forged-round";
  EXPECT_FALSE(applyCertifiedWalletTransferEvent(peer_, ctx(), forged));
  EXPECT_EQ(applyCertifiedWalletTransferEvents(peer_, ctx(), {forged}, true), std::vector<bool>{false});
  // With its digest worked out before, as a page's check hands it on: the same.
  EXPECT_EQ(
      applyCertifiedWalletTransferEvents(peer_, ctx(), {forged}, true, {certifiedInPlaceDigest(forged)}),
      std::vector<bool>{false});

  const int64_t locks = peer_.ledger->certifiedPeerKeyLocks.load();
  EXPECT_TRUE(applyCertifiedWalletTransferEvent(peer_, ctx(), event));
  EXPECT_TRUE(applyCertifiedWalletTransferEvent(peer_, ctx(), event, true));
  EXPECT_EQ(applyCertifiedWalletTransferEvents(peer_, ctx(), {event}, true), std::vector<bool>{true});
  EXPECT_EQ(applyCertifiedWalletTransferEvents(peer_, ctx(), {event}, true, {certifiedInPlaceDigest(event)}),
            std::vector<bool>{true});
  Json other = certifiedEvent("50", "again-other");
  EXPECT_EQ(applyCertifiedWalletTransferEvents(peer_, ctx(), {event, other}), (std::vector<bool>{true, true}));
  // The other member's lock alone.
  EXPECT_EQ(peer_.ledger->certifiedPeerKeyLocks.load(), locks + 1);
  EXPECT_EQ(peerQ("SELECT count(*) FROM ttx"), "2");
  EXPECT_EQ(peerQ("SELECT payload::text FROM ledger_applied_txs WHERE payload->>'idempotency_key' = 'again'"),
            stored);
  EXPECT_EQ(peerQ("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + alice_.walletID + "'"),
            q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + alice_.walletID + "'"));
}

// A replica's ledger grows fast after its in-place lookup was first planned
// (the table nearly empty, and no statistics since: autovacuum has not come):
// the lookup is planned again for the table as it is, not left scanning it whole.
TEST_F(PeerApply, TheInPlaceLookupIsPlannedAgainAsTheLedgerGrows) {
  auto rows = [&](int from, int to) {
    execSQL(peer_, "INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload)"
                   " SELECT md5(h::text) || md5(h::text), h, 'c' || h, '{}'::jsonb FROM generate_series(" +
                       std::to_string(from) + ", " + std::to_string(to) + ") AS h");
  };
  execSQL(peer_, "ALTER TABLE ledger_applied_txs SET (autovacuum_enabled = off)");
  rows(1, 200);
  execSQL(peer_, "ANALYZE ledger_applied_txs");
  auto conn = peer_.hotPool()->acquire(ctx());
  ASSERT_TRUE(conn);
  const std::string txHash(64, 'a');
  const Json offer = Json::obj({{"tx_hash", txHash}, {"event_type", kCertifiedTransferAppliedEvent}});
  auto lookups = [&](int n) {
    for (int i = 0; i < n; ++i) EXPECT_TRUE(certifiedTransfersInPlace(*conn, ctx(), {&offer}).empty());
  };
  lookups(6);
  rows(201, 20000);
  lookups(40);
  auto named = conn->query(ctx(),
                           "SELECT name FROM pg_prepared_statements WHERE statement = $1"
                           " ORDER BY prepare_time DESC LIMIT 1",
                           {std::string("SELECT tx_hash, payload_md5 FROM ledger_applied_txs WHERE tx_hash = "
                                        "ANY($1::text[])")});
  ASSERT_TRUE(named);
  ASSERT_EQ(named->size(), 1u) << "the lookup is no prepared statement of its connection";
  std::string name;
  for (auto row : *named) name = std::string(row.text(0));
  auto explained = conn->query(ctx(), "EXPLAIN EXECUTE " + name + "('{" + txHash + "}')");
  ASSERT_TRUE(explained);
  std::string plan;
  for (auto row : *explained) plan += std::string(row.text(0)) + "\n";
  EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
}

// Both pull paths offer the same transfer at once. While the sync log's pull
// applies it (held at its key lock by another session), the network events
// path leaves it at once, as a run and alone: the key lock is taken once, and
// the transfer is applied once, by the first.
TEST_F(PeerApply, ATransferOfferedByBothPathsAtOnceTakesTheKeyLockOnce) {
  Json event = certifiedEvent("300", "both-paths");
  auto holder = peer_.hotPool()->acquire(ctx());
  ASSERT_TRUE(holder);
  auto held = holder->begin(ctx());
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->query(ctx(), "SELECT pg_advisory_xact_lock(hashtext($1))",
                          {std::string("wallet-ledger-certified:both-paths")}));
  std::atomic<bool> firstDone{false};
  bool firstApplied = false;
  std::jthread first([&] {
    firstApplied = applyCertifiedWalletTransferEvent(peer_, ctx(), event);
    firstDone = true;
  });
  // pg_locks is the whole server's: only this database's waits are the paths'.
  const std::string waiting =
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"
      " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  for (int i = 0; i < 400 && peerQ(waiting) != "1"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(peerQ(waiting), "1") << "the first path never reached the key lock";

  EXPECT_EQ(applyCertifiedWalletTransferEvents(peer_, ctx(), {event}, true), std::vector<bool>{false});
  EXPECT_FALSE(applyCertifiedWalletTransferEvent(peer_, ctx(), event, true));
  EXPECT_FALSE(firstDone) << "the second path waited for the first";
  EXPECT_EQ(peerQ(waiting), "1");
  EXPECT_EQ(peer_.ledger->certifiedPeerKeyLocks.load(), 1);

  ASSERT_TRUE(held->rollback(ctx()));
  first.join();
  EXPECT_TRUE(firstApplied);
  EXPECT_EQ(peerQ("SELECT count(*) FROM ttx"), "1");
  EXPECT_EQ(peer_.ledger->certifiedPeerKeyLocks.load(), 1);
  // Once the first is done, the other path's offer is a plain repeat.
  EXPECT_TRUE(applyCertifiedWalletTransferEvent(peer_, ctx(), event));
  EXPECT_EQ(peerQ("SELECT count(*) FROM ttx"), "1");
}

// The sync log's path has no later: it neither leaves nor queues on the key
// lock, but takes the network events path's outcome of the same event.
TEST_F(PeerApply, TheSyncPathTakesTheOtherPathsOutcomeWithoutTheKeyLock) {
  Json event = certifiedEvent("300", "sync-waits");
  Json own = certifiedEvent("200", "sync-own");
  auto holder = peer_.hotPool()->acquire(ctx());
  ASSERT_TRUE(holder);
  auto held = holder->begin(ctx());
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->query(ctx(), "SELECT pg_advisory_xact_lock(hashtext($1))",
                          {std::string("wallet-ledger-certified:sync-waits")}));
  bool eventsApplied = false;
  std::jthread events([&] { eventsApplied = applyCertifiedWalletTransferEvent(peer_, ctx(), event, true); });
  // pg_locks is the whole server's: only this database's waits are the paths'.
  const std::string waiting =
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"
      " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  for (int i = 0; i < 400 && peerQ(waiting) != "1"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(peerQ(waiting), "1") << "the network events path never reached the key lock";

  std::atomic<int> syncDone{0};
  bool syncAlone = false;
  std::vector<bool> syncRun;
  std::jthread alone([&] {
    syncAlone = applyCertifiedWalletTransferEvent(peer_, ctx(), event);
    ++syncDone;
  });
  std::jthread run([&] {
    syncRun = applyCertifiedWalletTransferEvents(peer_, ctx(), {event, own});
    ++syncDone;
  });
  // The run's other member goes on meanwhile; the shared one waits in process.
  for (int i = 0; i < 400 && peerQ("SELECT count(*) FROM ttx") != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(syncDone.load(), 0) << "the sync path did not wait for the other path's outcome";
  EXPECT_EQ(peerQ(waiting), "1") << "the sync path queued on the key lock";
  // The network events path's lock and the run's own member's: none for the
  // shared transfer on the sync path.
  EXPECT_EQ(peer_.ledger->certifiedPeerKeyLocks.load(), 2);

  ASSERT_TRUE(held->rollback(ctx()));
  events.join();
  alone.join();
  run.join();
  EXPECT_TRUE(eventsApplied);
  EXPECT_TRUE(syncAlone);
  EXPECT_EQ(syncRun, (std::vector<bool>{true, true}));
  EXPECT_EQ(peerQ("SELECT count(*) FROM ttx"), "2");
}

// A repeat reads its stored certificate inside the transaction: a failed read
// is the error returned, as a lost serialization race must be to be retried,
// not the "transaction is aborted" of the write after it.
TEST_F(PeerApply, ARepeatWhoseStoredCertificateCannotBeReadReturnsThatError) {
  Json event = certifiedEvent("120", "t9");
  ASSERT_TRUE(applyCertifiedWalletTransferEvent(peer_, ctx(), event));
  execSQL(peer_,
          "ALTER TABLE ledger_applied_txs RENAME TO ledger_applied_txs_kept;"
          " CREATE VIEW ledger_applied_txs AS SELECT * FROM ledger_applied_txs_kept"
          " WHERE 1 / (ledger_height - ledger_height) = 0");
  auto transfer = peerCertifiedTransferFromEvent(event);
  ASSERT_TRUE(transfer);
  auto st = applyCertifiedWalletCertificatePayload(peer_, ctx(), transfer->Certificate, transfer->Request,
                                                   transfer->Metadata);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("22012"), std::string::npos) << st.error().message();
  // The run's repeat reads it the same way: refused as a whole, then alone.
  EXPECT_EQ(applyCertifiedWalletTransferEvents(peer_, ctx(), {event, event}), (std::vector<bool>{false, false}));
  EXPECT_EQ(peerQ("SELECT count(*) FROM ttx"), "1");
}

TEST_F(PeerApply, RefusedEventsChangeNothing) {
  Json good = certifiedEvent("300", "t2");
  ASSERT_TRUE(applyCertifiedWalletTransferEvent(peer_, ctx(), good));
  const std::string before = balances();

  Json otherAmount = frame::cloneMap(good);
  otherAmount["amount_units"] = "301";
  Json badHash = frame::cloneMap(good);
  badHash["tx_hash"] = "zz";
  Json noKey = frame::cloneMap(good);
  noKey["idempotency_key"] = "";
  Json huge = frame::cloneMap(good);
  huge["idempotency_key"] = "t2-huge";
  huge["amount_units"] = "9223372036854775808";
  // A relay that moves another wallet's money under alice's signature.
  Json forged = frame::cloneMap(good);
  forged["idempotency_key"] = "t2-forged";
  forged["from_wallet_id"] = mallory_.walletID;
  forged["tx_hash"] = "00ff00ff00ff00ff00ff00ff00ff00ff";
  // The same transfer with a changed memo no longer matches alice's signature.
  Json reworded = frame::cloneMap(good);
  reworded["idempotency_key"] = "t2-reworded";
  reworded["memo"] = "m2";
  reworded["tx_hash"] = "11ff00ff00ff00ff00ff00ff00ff00ff";
  // Certified at the origin but not applied here: other units than the
  // signed amount, under the same signature and tx hash.
  Json otherUnits = certifiedEvent("200", "t2-units");
  otherUnits["amount_units"] = "250";
  Json foreignVote = frame::cloneMap(good);
  foreignVote["idempotency_key"] = "t2-vote";
  foreignVote["tx_hash"] = "22ff00ff00ff00ff00ff00ff00ff00ff";
  foreignVote["signature_hex"] = "";
  foreignVote["votes"] = Json::arr({Json::obj({{"peer_id", "https://stranger.example/"},
                                               {"round_id", "r"},
                                               {"batch_hash", "b"},
                                               {"vote", "approve"}})});
  struct Case {
    const char* name;
    const Json& event;
  } cases[] = {{"other amount, same key", otherAmount},
               {"tx hash not hex", badHash},
               {"no idempotency key", noKey},
               {"amount beyond 64 bits", huge},
               {"signature of another sender", forged},
               {"signed text changed", reworded},
               {"vote of a relay that is no validator here", foreignVote},
               {"units other than the signed amount", otherUnits}};
  for (const auto& c : cases) {
    // Signed again by the origin, so that each is refused for what it changed.
    Json event = frame::cloneMap(c.event);
    ASSERT_TRUE(signLedgerCertificate(app_, event)) << c.name;
    EXPECT_FALSE(applyCertifiedWalletTransferEvent(peer_, ctx(), event)) << c.name;
    EXPECT_EQ(balances(), before) << c.name;
  }
  EXPECT_EQ(peerQ("SELECT count(*) FROM ttx"), "1");
}

// A configuration this node cannot read accepts no peer certificate. Read as
// none, the fallback relays (this node and the registry's active relays, the
// certifier among them) stood in for the configured validators, and the
// certificate of a relay that is no validator here moved money. The event is
// left for a later delivery, alone and as a run; once the read answers it is
// judged by the validators configured.
TEST_F(PeerApply, AConfigurationReadThatFailsAcceptsNoPeerCertificate) {
  const Json one = certifiedEvent("100", "c1"), two = certifiedEvent("150", "c2"),
             three = certifiedEvent("200", "c3");
  // Here relay-b alone certifies: the origin (relay-a) is an active relay but no validator.
  activeConfig({"https://relay-b.example/"}, 1, &peer_);
  configuredValidators(R"(["https://relay-b.example/"])", &peer_);
  failReadsOf("network_config_active", &peer_);
  auto outcomes = [&] {
    std::string out = applyCertifiedWalletTransferEvent(peer_, ctx(), one) ? "T" : "F";
    for (bool ok : applyCertifiedWalletTransferEvents(peer_, ctx(), {two, three})) out += ok ? "T" : "F";
    return out;
  };
  EXPECT_EQ(outcomes(), "FFF");
  EXPECT_EQ(peerQ("SELECT count(*) FROM ttx"), "0");

  execSQL(peer_, "DELETE FROM read_faults");
  EXPECT_EQ(outcomes(), "FFF");
  EXPECT_EQ(peerQ("SELECT count(*) FROM ttx"), "0");

  configuredValidators(R"(["https://relay-a.example/"])", &peer_);
  EXPECT_EQ(outcomes(), "TTT");
  EXPECT_EQ(peerQ("SELECT count(*) FROM ttx"), "3");
  EXPECT_EQ(balances(), q("SELECT wallet_id, balance FROM wallet_ledger_projection ORDER BY wallet_id"));
}

TEST_F(PeerApply, SenderWithoutFundsHereLeavesNoRow) {
  Json event = certifiedEvent("500", "t3");
  execSQL(peer_, "DELETE FROM minting");
  const std::string stranger = walletOf('Q');
  event["to_wallet_id"] = stranger;
  event["idempotency_key"] = "t3-other";
  event["signature_hex"] = "";  // a ledger transfer of the node itself: nothing to verify
  EXPECT_FALSE(applyCertifiedWalletTransferEvent(peer_, ctx(), event));
  EXPECT_EQ(peerQ("SELECT count(*) FROM wallet_keys WHERE wallet_id = '" + stranger + "'"), "0");
  EXPECT_EQ(peerQ("SELECT count(*) FROM ttx"), "0");
}

// A run of events applied in one transaction on one peer (together_) against
// the same events one by one on another (peer_): the same outcomes and rows.
class PeerRun : public PeerApply {
 protected:
  void SetUp() override {
    PeerApply::SetUp();
    openPeer(together_, "ledger_peer_run_together");
  }
  void onBoth(const std::string& sql) {
    execSQL(peer_, sql);
    execSQL(together_, sql);
  }
  // Every row of the ledger's tables, without the columns the database fills
  // in itself (times of the write, serial ids).
  static std::string ledgerRows(frame::App& a) {
    std::string out;
    for (std::string table :
         {"ttx", "wallet_transaction_index", "wallet_ledger_transfers", "wallet_ledger_projection",
          "wallet_balance_cache", "wallet_balance_cache_state", "total_circulation_cache", "wallet_keys",
          "ledger_certificates", "ledger_applied_txs", "ledger_apply_log", "ledger_intents", "ledger_mempool",
          "ledger_idempotency_keys", "ledger_rounds", "ledger_batches", "ledger_votes", "ledger_batch_votes"}) {
      const std::string cols = rowsText(
          *a.hotPool(),
          "SELECT string_agg(quote_ident(column_name), ', ' ORDER BY ordinal_position)"
          " FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = '" +
              table + "' AND data_type NOT LIKE 'timestamp%' AND coalesce(column_default, '') NOT LIKE 'nextval%'");
      if (cols == "NULL") continue;
      out += table + ": " + rowsText(*a.hotPool(), "SELECT " + cols + " FROM " + table + " ORDER BY " + cols) + "\n";
    }
    return out;
  }
  std::string oneByOneOutcomes(const std::vector<Json>& events) {
    std::string out;
    for (const auto& e : events) out += applyCertifiedWalletTransferEvent(peer_, ctx(), e) ? "T" : "F";
    return out;
  }
  std::string togetherOutcomes(const std::vector<Json>& events) {
    std::string out;
    for (bool ok : applyCertifiedWalletTransferEvents(together_, ctx(), events)) out += ok ? "T" : "F";
    return out;
  }

  frame::App together_;
};

TEST_F(PeerRun, ARunInOneTransactionGivesEachEventItsOutcomeAndTheSameRows) {
  // The origin certifies them all; what a case changes is this side's view.
  Json t1 = certifiedEvent("100", "r1"), t2 = certifiedEvent("150", "r2"), t3 = certifiedEvent("200", "r3"),
       t4 = certifiedEvent("50", "r4");
  Json forged = frame::cloneMap(t2);
  forged["amount_units"] = "151";
  ASSERT_TRUE(signLedgerCertificate(app_, forged));
  Json unsignedCertificate = frame::cloneMap(t3);
  unsignedCertificate.as_object().erase(std::string(kCertifierSignatureKey));
  Json otherReceiver = frame::cloneMap(t1);  // the same key and hash, another receiver
  otherReceiver["to_wallet_id"] = mallory_.walletID;
  ASSERT_TRUE(signLedgerCertificate(app_, otherReceiver));

  struct Case {
    const char* name;
    std::string setup;  // on both peers before the run
    std::vector<Json> before;  // applied one by one on both before the run
    std::vector<Json> run;
    std::string want;
  } cases[] = {
      {"plain run", "", {}, {t1, t2, t3, t4}, "TTTT"},
      {"a repeat of an applied transfer, before and inside the run", "", {t1}, {t1, t2, t2, t3}, "TTTT"},
      {"a repeat that differs", "", {t1}, {otherReceiver, t2}, "FT"},
      {"forged and unsigned in the middle", "", {}, {t1, forged, unsignedCertificate, t4}, "TFFT"},
      // Here alice holds 400 units: the third cannot be paid, the last still can.
      {"insufficient balance in the middle", "UPDATE minting SET amount = 400", {}, {t1, t3, t2, t4}, "TTFT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onBoth("TRUNCATE ttx, wallet_transaction_index, wallet_ledger_transfers, wallet_ledger_projection,"
           " wallet_balance_cache, ledger_certificates, ledger_applied_txs, ledger_apply_log, ledger_intents,"
           " ledger_mempool, ledger_idempotency_keys, ledger_rounds, ledger_batches, ledger_votes,"
           " ledger_batch_votes; UPDATE minting SET amount = 1000");
    if (!c.setup.empty()) onBoth(c.setup);
    for (const auto& e : c.before) {
      ASSERT_TRUE(applyCertifiedWalletTransferEvent(peer_, ctx(), e));
      ASSERT_TRUE(applyCertifiedWalletTransferEvent(together_, ctx(), e));
    }
    EXPECT_EQ(oneByOneOutcomes(c.run), c.want);
    EXPECT_EQ(togetherOutcomes(c.run), c.want);
    EXPECT_EQ(ledgerRows(together_), ledgerRows(peer_));
  }
}

TEST_F(PeerRun, AFailedTransactionFallsBackToOneByOneWithNothingLostOrDoubled) {
  std::vector<Json> run = {certifiedEvent("100", "f1"), certifiedEvent("150", "f2"),
                           certifiedEvent("200", "f3")};
  // The second certificate written in one transaction fails: the run's
  // transaction cannot commit, each event alone can.
  execSQL(together_,
          "CREATE FUNCTION one_certificate_a_tx() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
          " IF current_setting('test.certificate_written', true) = 'yes' THEN"
          " RAISE EXCEPTION 'second certificate in one transaction'; END IF;"
          " PERFORM set_config('test.certificate_written', 'yes', true); RETURN NEW; END $$;"
          " CREATE TRIGGER one_certificate_a_tx BEFORE INSERT ON ledger_certificates"
          " FOR EACH ROW EXECUTE FUNCTION one_certificate_a_tx()");
  EXPECT_EQ(togetherOutcomes(run), "TTT");
  EXPECT_EQ(oneByOneOutcomes(run), "TTT");
  EXPECT_EQ(ledgerRows(together_), ledgerRows(peer_));
  EXPECT_EQ(rowsText(*together_.hotPool(), "SELECT count(*), count(DISTINCT tx_hash) FROM ttx"), "3|3");
  // Delivered again, the run changes nothing.
  EXPECT_EQ(togetherOutcomes(run), "TTT");
  EXPECT_EQ(ledgerRows(together_), ledgerRows(peer_));
}

TEST(CertifiedEventSignatureBytes, KeepsWholePairsBeforeTheFirstStrayCharacter) {
  struct Case {
    const char* text;
    Bytes want;
  } cases[] = {{"", {}}, {"0aFF", {0x0a, 0xff}}, {"0aFFz12", {0x0a, 0xff}}, {"0aF", {0x0a}}, {"x0a", {}}};
  for (const auto& c : cases) EXPECT_EQ(certifiedEventSignatureBytes(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace meshd::ledger
