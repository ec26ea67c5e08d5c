#include "meshd/wallets/finance/faucet_grant.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "meshd/chain/entry.h"
#include "meshd/chain/finality.h"
#include "meshd/chain/network_config.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/background_wait.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/relay_values.h"
#include "meshd/ledger/certified_applier.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/wallets/balance_caches.h"
#include "meshd/wallets/balance_snapshot.h"
#include "meshd/wallets/decimal9_units.h"
#include "meshd/wallets/identity.h"
#include "meshd/wallets/transfer_hash.h"
#include "platform/db/advisory.h"
#include "platform/db/connection.h"

namespace meshd::wallets {

using platform::ErrorCode;
using platform::json::Json;
namespace db = platform::db;

namespace {

// How long the look for a copy's grant may take once the request's own time is over.
constexpr auto kGrantLookAfterDeadline = std::chrono::seconds(2);
constexpr auto kGrantLookAgainAfter = std::chrono::milliseconds(50);

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

walletSignupFaucetResult duplicateNoop() {
  walletSignupFaucetResult r;
  r.Status = "duplicate_noop";
  r.Duplicate = true;
  return r;
}

platform::Result<db::Conn> hotConn(frame::App& app, const platform::Context& ctx) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(ledger::ledgerBackendUnavailableError());
  return pool->acquire(ctx);
}

// The first of the two that is present and not blank, as trimmed text.
std::string firstNonBlankText(const Json& a, const Json& b) {
  frame::LooseValue v = frame::firstNonEmptyAny({a, b});
  const Json* j = std::get_if<Json>(&v);
  return j ? frame::relayString(*j) : std::string();
}

// Both wallets' rows in wallet id order, the order in which a certified
// transfer locks them: a grant's registration and a transfer of the same two
// wallets then wait for each other instead of deadlocking.
platform::Status lockGrantWalletRowsInOrder(const platform::Context& ctx, db::Tx& tx,
                                            std::string_view faucetWalletID, std::string_view walletID) {
  auto rows = tx.query(
      ctx, "SELECT wallet_id FROM wallet_keys WHERE wallet_id IN ($1, $2) ORDER BY wallet_id FOR UPDATE",
      {faucetWalletID, walletID});
  if (!rows) return platform::fail(std::move(rows.error()));
  return {};
}

// Copies of one sign-up take the grant's locks one after another: this lock
// of the wallet comes before all others, so a later copy waits holding
// nothing and then finds the earlier copy's grant. Without it, while the
// faucet's row was being registered, one copy's lock of both rows could find
// no faucet row and take only the wallet's, then wait for the faucet's row
// that the other copy had locked in wallet id order before waiting for the
// wallet's: a deadlock.
platform::Status lockSignupGrantOfWallet(const platform::Context& ctx, db::Tx& tx,
                                         std::string_view walletID) {
  return db::advisory_xact_lock(ctx, tx, "wallet-signup-faucet-grant:" + std::string(walletID));
}

// The same lock of the wallet held by the connection's session across a
// whole legacy grant: its checks, the tool's signature and the write. A copy
// of the sign-up then waits for the copy ahead of it to commit its grant (or
// to give up), finds that grant in its own checks and never answers
// "pending" beside it. The transaction-scoped takes of the same lock inside
// succeed at once for this session. Given back at the end; a connection
// whose lock state is unsure is not used again.
class signupGrantSessionLock {
 public:
  static platform::Result<signupGrantSessionLock> take(const platform::Context& ctx, db::Conn& conn,
                                                       std::string_view walletID) {
    std::string key = "wallet-signup-faucet-grant:" + std::string(walletID);
    if (auto st = db::advisory_lock(ctx, conn, key); !st) {
      conn.impl().mark_broken();
      return platform::fail(std::move(st.error()).wrap("signup grant lock"));
    }
    return signupGrantSessionLock(&conn, std::move(key));
  }
  signupGrantSessionLock(signupGrantSessionLock&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), key_(std::move(other.key_)) {}
  signupGrantSessionLock& operator=(signupGrantSessionLock&&) = delete;
  ~signupGrantSessionLock() { release(); }

 private:
  signupGrantSessionLock(db::Conn* conn, std::string key) : conn_(conn), key_(std::move(key)) {}
  void release() {
    db::Conn* conn = std::exchange(conn_, nullptr);
    if (!conn || !conn->valid() || conn->broken()) return;
    // Under a context of its own: a request that went away still gives it back.
    auto freed = db::advisory_unlock(platform::Context().with_timeout(std::chrono::seconds(5)), *conn, key_);
    if (!freed || !*freed) conn->impl().mark_broken();
  }
  db::Conn* conn_;
  std::string key_;
};

// The signature text as the bytes the grant stores.
platform::Result<platform::crypto::Bytes> decodeToolSignature(std::string_view signature) {
  auto bytes = frame::decodeBase64URLRaw(signature);
  if (!bytes || bytes->empty())
    return platform::fail(ErrorCode::InvalidArgument, "wallet-tool вернул невалидную ML-DSA подпись");
  return std::move(*bytes);
}

// The steps of a legacy grant before its money rows: both wallets registered
// and locked, then either the earlier grant (or the faucet's own signup) or
// the snapshot that the funds and the mint limit allow the grant from.
using legacyGrantPlan = std::variant<walletSignupFaucetResult, historicalSnapshot>;

platform::Result<legacyGrantPlan> legacyGrantChecksTx(const platform::Context& ctx, db::Tx& tx,
                                                      const walletSignupInput& input,
                                                      const faucetIdentity& faucet,
                                                      const Json& networkConfig) {
  if (auto st = lockSignupGrantOfWallet(ctx, tx, input.WalletID); !st)
    return platform::fail(std::move(st.error()));
  if (auto st = lockGrantWalletRowsInOrder(ctx, tx, faucet.WalletID, input.WalletID); !st)
    return platform::fail(std::move(st.error()));
  if (auto st = ensureFaucetRegistered(ctx, tx, faucet, networkConfig); !st)
    return platform::fail(std::move(st.error()));
  if (auto up = upsertSignupWallet(ctx, tx, input); !up) return platform::fail(std::move(up.error()));
  if (input.WalletID == faucet.WalletID) return legacyGrantPlan(duplicateNoop());
  if (auto st = lockSignupWalletRows(ctx, tx, faucet.WalletID, input.WalletID); !st)
    return platform::fail(std::move(st.error()));
  auto earlier =
      tx.query(ctx,
               "SELECT encode(tx_hash, 'hex'), amount::text FROM ttx WHERE sender = $1 AND receiver = $2"
               " AND memo = $3 AND amount > 0 ORDER BY created_at ASC LIMIT 1 FOR UPDATE",
               {faucet.WalletID, input.WalletID, kFaucetMemo});
  if (!earlier) return platform::fail(std::move(earlier.error()));
  if (!earlier->empty()) {
    walletSignupFaucetResult r = duplicateNoop();
    r.TxHash = std::string((*earlier)[0].text(0));
    r.Amount = frame::formatUnitsToDecimal9((*earlier)[0].text(1));
    return legacyGrantPlan(std::move(r));
  }
  auto snap = querySignupFaucetSnapshot(ctx, tx, faucet.WalletID, input.WalletID);
  if (!snap) return platform::fail(std::move(snap.error()));
  if (snap->SenderUnits < input.FaucetUnits) return platform::fail(signupRefusal(kFaucetFundsMissing));
  if (futurePositiveSupplyExceedsMint(snap->SenderUnits, snap->ReceiverUnits, snap->MintedUnits,
                                      snap->PositiveSupply, input.FaucetUnits))
    return platform::fail(signupRefusal(kFaucetMintLimit));
  return legacyGrantPlan(std::move(*snap));
}

// One pass of the checks in a transaction of its own: the result when they
// decided the grant (committed), else the open transaction and the snapshot.
struct legacyGrantPass {
  std::optional<walletSignupFaucetResult> Decided;
  std::optional<db::Tx> Tx;
  historicalSnapshot Snapshot;
};

platform::Result<legacyGrantPass> legacyGrantPassTx(const platform::Context& ctx, db::Conn& conn,
                                                    const walletSignupInput& input,
                                                    const faucetIdentity& faucet, const Json& networkConfig) {
  auto tx = db::Tx::begin(ctx, conn);
  if (!tx) return platform::fail(std::move(tx.error()));
  auto plan = legacyGrantChecksTx(ctx, *tx, input, faucet, networkConfig);
  if (!plan) return platform::fail(std::move(plan.error()));
  legacyGrantPass pass;
  if (auto* done = std::get_if<walletSignupFaucetResult>(&*plan)) {
    if (auto st = tx->commit(ctx); !st) return platform::fail(std::move(st.error()));
    pass.Decided = std::move(*done);
    return pass;
  }
  pass.Snapshot = std::get<historicalSnapshot>(*plan);
  pass.Tx.emplace(std::move(*tx));
  return pass;
}

platform::Status writeLegacyGrantTx(const platform::Context& ctx, db::Tx& tx, const walletSignupInput& input,
                                    const faucetIdentity& faucet, const historicalSnapshot& snap,
                                    const platform::crypto::Bytes& txHash,
                                    const platform::crypto::Bytes& signature, int64_t micro, int64_t units) {
  const std::string hashHex = platform::crypto::hexEncode(txHash);
  auto inserted = tx.exec(ctx,
                          "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
                          " VALUES (decode($1, 'hex'), $2, $3, $4, decode($5, 'hex'), $6, $7)",
                          {hashHex, faucet.WalletID, input.WalletID, units,
                           platform::crypto::hexEncode(signature), micro, kFaucetMemo});
  if (!inserted) return platform::fail(std::move(inserted.error()));
  // The wallets' history pages read the index when it exists.
  if (auto st = ledger::sqlSyncWalletTransactionIndex(ctx, tx, txHash, faucet.WalletID, input.WalletID, units,
                                                      micro, kFaucetMemo);
      !st)
    return st;
  const BigInt senderAfter = snap.SenderUnits - input.FaucetUnits;
  const BigInt receiverAfter = snap.ReceiverUnits + input.FaucetUnits;
  const BigInt positiveAfter = futurePositiveSupply(snap.SenderUnits, snap.ReceiverUnits, snap.MintedUnits,
                                                    snap.PositiveSupply, input.FaucetUnits);
  if (auto st = moveLegacyWalletLedgerProjectionTx(
          ctx, tx,
          {{faucet.WalletID, snap.SenderUnits, -input.FaucetUnits},
           {input.WalletID, snap.ReceiverUnits, input.FaucetUnits}});
      !st)
    return st;
  if (auto st = updateWalletBalanceCache(ctx, tx, faucet.WalletID, senderAfter); !st) return st;
  if (auto st = updateWalletBalanceCache(ctx, tx, input.WalletID, receiverAfter); !st) return st;
  if (auto st = updateTotalCirculationCache(ctx, tx, positiveAfter); !st) return st;
  return updateWalletBalanceCacheStateTx(ctx, tx);
}

}  // namespace

platform::Result<walletSignupFaucetResult> registerWalletAndGrantFaucet(frame::App& app,
                                                                        const platform::Context& ctx,
                                                                        std::string_view relayBaseURL,
                                                                        const walletSignupInput& input,
                                                                        const faucetIdentity& faucet) {
  if (chain::productionFinancialFinalityRequired(app, ctx))
    return registerWalletAndGrantCertifiedFaucet(app, ctx, relayBaseURL, input, faucet);
  return registerWalletAndGrantLegacyFaucet(app, ctx, input, faucet);
}

platform::Result<walletSignupFaucetResult> registerWalletAndGrantLegacyFaucet(frame::App& app,
                                                                              const platform::Context& ctx,
                                                                              const walletSignupInput& input,
                                                                              const faucetIdentity& faucet) {
  if (input.FaucetUnits <= 0 || input.FaucetUnits > std::numeric_limits<int64_t>::max())
    return platform::fail(ledger::ledgerInvalidAmountError());
  const int64_t units = static_cast<int64_t>(input.FaucetUnits);
  // Read before the transactions: it may need a connection of its own.
  const Json config = chain::activeNetworkConfig(app, ctx);
  auto conn = hotConn(app, ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto queued = signupGrantSessionLock::take(ctx, *conn, input.WalletID);
  if (!queued) return platform::fail(std::move(queued.error()));

  // The checks alone, so that a refused or repeated grant never runs the tool.
  {
    auto pass = legacyGrantPassTx(ctx, *conn, input, faucet, config);
    if (!pass) return platform::fail(std::move(pass.error()));
    if (pass->Decided) return std::move(*pass->Decided);
    if (auto st = pass->Tx->rollback(ctx); !st) return platform::fail(std::move(st.error()));
  }

  const int64_t micro = nowMicros();
  auto signature = appFaucetSigner(app).signTransfer(ctx, faucet.WalletID, input.WalletID, input.FaucetAmount,
                                                     micro, kFaucetMemo);
  if (!signature) return platform::fail(std::move(signature.error()));
  auto sigBytes = decodeToolSignature(*signature);
  if (!sigBytes) return platform::fail(std::move(sigBytes.error()));
  const auto hash =
      walletTransferHash(faucet.WalletID, input.WalletID, input.FaucetAmount, *signature, micro);
  const platform::crypto::Bytes txHash(hash.begin(), hash.end());

  // Again under the locks: a grant made meanwhile is the one the wallet keeps.
  auto pass = legacyGrantPassTx(ctx, *conn, input, faucet, config);
  if (!pass) return platform::fail(std::move(pass.error()));
  if (pass->Decided) return std::move(*pass->Decided);
  db::Tx* tx = &*pass->Tx;
  if (auto st = writeLegacyGrantTx(ctx, *tx, input, faucet, pass->Snapshot, txHash, *sigBytes, micro, units);
      !st)
    return platform::fail(std::move(st.error()));
  if (auto st = tx->commit(ctx); !st) return platform::fail(std::move(st.error()));
  walletSignupFaucetResult r;
  r.Status = "granted";
  r.Amount = input.FaucetAmount;
  r.TxHash = platform::crypto::hexEncode(txHash);
  return r;
}

walletSignupFaucetResult certifiedFaucetPolicyGate(const Json& policy, std::string_view relayBaseURL,
                                                   std::string_view faucetWalletID) {
  if (!policy.is_object() || policy.size() == 0) return pendingFaucet("faucet_policy_missing");
  if (!faucetPolicyFlag(frame::member(policy, "enabled"), false)) {
    walletSignupFaucetResult r;
    r.Status = "disabled";
    r.Reason = "faucet_policy_disabled";
    return r;
  }
  if (faucetPolicyAllowsIssuer(policy, relayBaseURL, faucetWalletID)) return {};
  return pendingFaucet("faucet_issuer_not_authorized");
}

walletSignupFaucetResult validateCertifiedFaucetPolicy(frame::App& app, const platform::Context& ctx,
                                                       std::string_view relayBaseURL,
                                                       const faucetIdentity& faucet) {
  return certifiedFaucetPolicyGate(activeFaucetPolicy(app, ctx), relayBaseURL, faucet.WalletID);
}

platform::Result<walletSignupInput> faucetGrantInputFromPolicy(const Json& policy,
                                                               const walletSignupInput& input) {
  walletSignupInput out = input;
  const std::string unitsText = frame::relayString(frame::member(policy, "grant_amount_units"));
  if (!unitsText.empty()) {
    const std::string units = frame::normalizeIntegerString(unitsText);
    if (units == "0") return platform::fail(ledger::ledgerInvalidAmountError());
    out.FaucetUnits = frame::financeBig(units);
    out.FaucetAmount = frame::formatUnitsToDecimal9(units);
    return out;
  }
  const std::string amount =
      firstNonBlankText(frame::member(policy, "grant_amount"), frame::member(policy, "amount"));
  if (!amount.empty()) {
    auto units = decimal9ToUnits(amount);
    if (!units) return platform::fail(std::move(units.error()));
    out.FaucetUnits = *units;
    out.FaucetAmount = amount;
  }
  return out;
}

platform::Result<walletSignupInput> faucetGrantInput(frame::App& app, const platform::Context& ctx,
                                                     const walletSignupInput& input) {
  return faucetGrantInputFromPolicy(activeFaucetPolicy(app, ctx), input);
}

std::string legacyFaucetSignupIdempotencyKey(const walletSignupInput& input) {
  auto id = frame::stablePayloadID(
      "wallet_signup_faucet",
      Json::obj({{"wallet_id", input.WalletID}, {"amount_units", input.FaucetUnits.str()}}));
  return id ? *id : std::string();
}

walletSignupFaucetResult certifiedFaucetResult(std::string_view status, std::string_view amount,
                                               const Json& certificate, bool duplicate,
                                               const ledger::SettlementResult& result) {
  walletSignupFaucetResult r;
  r.Status = status.empty() ? std::string("granted") : std::string(status);
  r.Amount = std::string(amount);
  if (r.Amount.empty() && !result.AmountUnits.empty())
    r.Amount = frame::formatUnitsToDecimal9(result.AmountUnits);
  r.TxHash = result.TxID;
  r.Finality = "certified";
  r.CertificateID = firstNonBlankText(frame::member(certificate, "certificate_hash"),
                                      frame::member(certificate, "ledger_hash"));
  r.SettlementID =
      firstNonBlankText(frame::member(certificate, "round_id"), frame::member(certificate, "intent_id"));
  r.LedgerHeight = frame::relayInt(frame::member(certificate, "ledger_height"));
  r.Certificate = certificate;
  r.Duplicate = duplicate;
  return r;
}

platform::Result<std::optional<walletSignupFaucetResult>> existingCertifiedFaucetGrantTx(
    const platform::Context& ctx, db::Tx& tx, std::string_view walletID, std::string_view currentKey,
    std::string_view olderKey) {
  auto has = tx.query(
      ctx, "SELECT to_regclass('wallet_ledger_transfers') IS NOT NULL, to_regclass('ttx') IS NOT NULL");
  if (!has) return platform::fail(std::move(has.error()));
  const bool transfers = (*has)[0].text(0) == "t";
  const bool ttx = (*has)[0].text(1) == "t";
  if (transfers) {
    auto rows = tx.query(
        ctx,
        "SELECT encode(tx_hash, 'hex'), sender, receiver, amount_units::text, status, reference_type,"
        " reference_id, metadata_json::text FROM wallet_ledger_transfers WHERE status = 'settled'"
        " AND (idempotency_key IN ($1, $2) OR (reference_type = 'wallet_signup_faucet'"
        " AND reference_id = $3)) ORDER BY id ASC LIMIT 1 FOR UPDATE",
        {currentKey, olderKey, walletID});
    if (!rows) return platform::fail(std::move(rows.error()));
    if (!rows->empty()) {
      auto row = (*rows)[0];
      ledger::SettlementResult s;
      s.TxID = std::string(row.text(0));
      s.FromWalletID = std::string(row.text(1));
      s.ToWalletID = std::string(row.text(2));
      s.AmountUnits = std::string(row.text(3));
      s.Status = std::string(row.text(4));
      s.ReferenceType = std::string(row.text(5));
      s.ReferenceID = std::string(row.text(6));
      const Json certificate = frame::jsonObject(row.is_null(7) ? std::string_view() : row.text(7));
      return std::optional(certifiedFaucetResult(
          "duplicate_noop", frame::formatUnitsToDecimal9(s.AmountUnits), certificate, true, s));
    }
  }
  if (!ttx) return std::optional<walletSignupFaucetResult>();
  auto rows =
      tx.query(ctx,
               "SELECT encode(tx_hash, 'hex'), amount::text FROM ttx WHERE receiver = $1 AND memo = $2"
               " AND amount > 0 ORDER BY created_at ASC LIMIT 1 FOR UPDATE",
               {walletID, kFaucetMemo});
  if (!rows) return platform::fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<walletSignupFaucetResult>();
  walletSignupFaucetResult r = duplicateNoop();
  r.TxHash = std::string((*rows)[0].text(0));
  r.Amount = frame::formatUnitsToDecimal9((*rows)[0].text(1));
  return std::optional(std::move(r));
}

namespace {

platform::Result<std::optional<walletSignupFaucetResult>> lookForSignupFaucetGrant(
    frame::App& app, const platform::Context& ctx, const walletSignupInput& in, bool afterGrants) {
  auto conn = hotConn(app, ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto tx = db::Tx::begin(ctx, *conn);
  if (!tx) return platform::fail(std::move(tx.error()));
  const std::string currentKey = std::string(kFaucetIdempotencyPrefix) + in.WalletID;
  if (afterGrants) {
    // A legacy grant holds the sign-up's lock of the wallet to its commit, a
    // certified one (alone or in its group) the transfer key's lock; in the
    // order the grants take them, so the look queues behind both and its
    // read, a statement after them, sees what they committed.
    if (auto st = lockSignupGrantOfWallet(ctx, *tx, in.WalletID); !st)
      return platform::fail(std::move(st.error()));
    const auto keyLock = ledger::certifiedWalletKeyLockStatement(currentKey);
    if (auto st = tx->exec(ctx, keyLock.sql, keyLock.params); !st) return platform::fail(std::move(st.error()));
  }
  auto found = existingCertifiedFaucetGrantTx(ctx, *tx, in.WalletID, currentKey,
                                              legacyFaucetSignupIdempotencyKey(in));
  if (!found || !*found) return found;
  if (auto st = tx->commit(ctx); !st) return platform::fail(std::move(st.error()));
  return found;
}

}  // namespace

platform::Result<std::optional<walletSignupFaucetResult>> existingSignupFaucetGrant(
    frame::App& app, const platform::Context& requestCtx, const walletSignupInput& input, bool afterGrants) {
  if (!app.hotPool()) return std::optional<walletSignupFaucetResult>();
  // A sign-up whose own grant waited out the request's time (queued behind a
  // copy's grant) still answers with the grant the copy made: the look gets a
  // short time of its own then.
  const bool ended = requestCtx.done();
  const platform::Context ctx = ended ? platform::Context().with_timeout(kGrantLookAfterDeadline) : requestCtx;
  auto grant = faucetGrantInput(app, ctx, input);
  const walletSignupInput& in = grant ? *grant : input;
  for (;;) {
    auto found = lookForSignupFaucetGrant(app, ctx, in, afterGrants);
    if (!found || *found || !afterGrants || !ended) return found;
    // The applier refuses the members whose time ran out when it takes their
    // group, before it applies the live ones beside them: a copy granting in
    // that group may not hold its key yet. Looked for again within the look's
    // own time.
    if (!frame::sleepUnlessStopped(ctx.stop_token(), kGrantLookAgainAfter) || ctx.done()) return found;
  }
}

platform::Result<walletSignupFaucetResult> registerWalletAndGrantCertifiedFaucet(
    frame::App& app, const platform::Context& ctx, std::string_view relayBaseURL,
    const walletSignupInput& input, const faucetIdentity& faucet) {
  walletSignupFaucetResult gate = validateCertifiedFaucetPolicy(app, ctx, relayBaseURL, faucet);
  if (!gate.Status.empty()) return gate;
  auto grant = faucetGrantInput(app, ctx, input);
  if (!grant) return platform::fail(std::move(grant.error()));
  const std::string currentKey = std::string(kFaucetIdempotencyPrefix) + grant->WalletID;
  const std::string olderKey = legacyFaucetSignupIdempotencyKey(*grant);

  {
    const Json config = chain::activeNetworkConfig(app, ctx);
    auto conn = hotConn(app, ctx);
    if (!conn) return platform::fail(std::move(conn.error()));
    auto tx = db::Tx::begin(ctx, *conn);
    if (!tx) return platform::fail(std::move(tx.error()));
    // The lock order of the certified engine: the grant's row (when there is
    // one) before both wallets' rows, those in wallet id order; the copies of
    // this sign-up go one at a time before all of them.
    if (auto st = lockSignupGrantOfWallet(ctx, *tx, grant->WalletID); !st)
      return platform::fail(std::move(st.error()));
    std::optional<walletSignupFaucetResult> done;
    if (grant->WalletID == faucet.WalletID) {
      done = duplicateNoop();
    } else {
      auto found = existingCertifiedFaucetGrantTx(ctx, *tx, grant->WalletID, currentKey, olderKey);
      if (!found) return platform::fail(std::move(found.error()));
      done = std::move(*found);
    }
    if (auto st = lockGrantWalletRowsInOrder(ctx, *tx, faucet.WalletID, grant->WalletID); !st)
      return platform::fail(std::move(st.error()));
    if (auto st = ensureFaucetRegistered(ctx, *tx, faucet, config); !st)
      return platform::fail(std::move(st.error()));
    if (auto up = upsertSignupWallet(ctx, *tx, *grant); !up) return platform::fail(std::move(up.error()));
    if (auto st = tx->commit(ctx); !st) return platform::fail(std::move(st.error()));
    if (done) return std::move(*done);
  }

  auto engineReady = ledger::protocolCertifiedWalletApplyReadyChecked(app, ctx);
  if (!engineReady) return platform::fail(std::move(engineReady.error()));
  if (!*engineReady) return pendingFaucet("certified_transfer_apply_not_enabled");
  const int64_t micro = nowMicros();
  auto signature = appFaucetSigner(app).signTransfer(ctx, faucet.WalletID, grant->WalletID,
                                                     grant->FaucetAmount, micro, kFaucetMemo);
  if (!signature) return platform::fail(std::move(signature.error()));
  auto sigBytes = decodeToolSignature(*signature);
  if (!sigBytes) return platform::fail(std::move(sigBytes.error()));

  const std::string units = grant->FaucetUnits.str();
  ledger::walletTransferRequest request;
  request.FromWalletID = faucet.WalletID;
  request.ToWalletID = grant->WalletID;
  request.AmountUnits = units;
  request.AmountDecimal = grant->FaucetAmount;
  request.Reason = std::string(kFaucetReason);
  request.ReferenceType = std::string(kFaucetReason);
  request.ReferenceID = grant->WalletID;
  request.IdempotencyKey = currentKey;
  request.Memo = std::string(kFaucetMemo);
  request.Signature = *signature;
  request.Microtimestamp = micro;
  ledger::WalletLedgerTransferMetadata metadata;
  const auto hash =
      walletTransferHash(faucet.WalletID, grant->WalletID, grant->FaucetAmount, *signature, micro);
  metadata.TxHash.assign(hash.begin(), hash.end());
  metadata.Signature = std::move(*sigBytes);
  metadata.CreatedAtMicro = micro;
  metadata.Memo = std::string(kFaucetMemo);
  metadata.MemoSet = true;

  // Every grant moves the faucet's own rows: through the node's applier,
  // grants made at once apply one after another in its transaction instead
  // of losing to each other. A retry carries the same signed transfer.
  auto applied = ledger::applyCertifiedWalletTransferGrouped(app, ctx, request, metadata);
  if (!applied) {
    // Another sign-up of this wallet granted while this one signed: that
    // grant is the wallet's, and this answer reports it, once it committed.
    if (auto found = existingSignupFaucetGrant(app, ctx, input, true); found && *found) {
      walletSignupFaucetResult r = std::move(**found);
      r.Status = "granted";
      return r;
    }
    return platform::fail(
        std::move(applied.error())
            .wrap(fmt::format("certified_faucet_apply_failed amount_units={} amount={}",
                              chain::quoteText(units), chain::quoteText(grant->FaucetAmount))));
  }
  return certifiedFaucetResult("granted", grant->FaucetAmount, applied->Certificate, false, applied->Result);
}

std::string faucetGrantFailureReason(const platform::Error& err) {
  if (ledger::isLedgerError(err, ledger::ledgerInsufficientBalanceError())) return "insufficient_balance";
  if (platform::wraps(err, ledger::certifiedWalletQuorumUnavailableError())) return "quorum_unavailable";
  if (ledger::isLedgerError(err, ledger::ledgerIdempotencyConflictError())) return "idempotency_conflict";
  return "faucet_grant_failed";
}

}  // namespace meshd::wallets
