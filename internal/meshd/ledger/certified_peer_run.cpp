#include "meshd/ledger/certified_peer_run.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/balance_holds.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/certified_group_reads.h"
#include "meshd/ledger/certified_group_rows.h"
#include "meshd/ledger/certified_in_place.h"
#include "meshd/ledger/certified_peer_apply.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/certified_rows.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/state.h"
#include "meshd/ledger/wallet_projection.h"
#include "meshd/wallets/balance_caches.h"
#include "platform/crypto/digest.h"
#include "platform/db/pipeline.h"
#include "platform/log/log.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using db::Statement;
using frame::member;
using platform::json::Json;

// Threads for the signature checks of a run; the verifier pool bounds what
// runs at once beneath them.
constexpr size_t kCheckThreads = 4;
// Members of one transaction: its locks are held until its COMMIT.
constexpr size_t kRunTransactionMembers = 100;

struct runMember {
  size_t Index = 0;
  peerCertifiedTransfer Transfer;
  frame::BigInt Amount;
  std::string TxHashText;
  std::string HoldID;  // trimmed
};

// Which payloads pass the certificate's and the transfer's checks.
std::vector<char> authorizedSideBySide(frame::App& app, const platform::Context& ctx,
                                       const std::vector<Json>& payloads,
                                       const std::vector<std::optional<peerCertifiedTransfer>>& transfers,
                                       const std::vector<char>& wanted, const frame::TextList& validators) {
  std::vector<char> ok(payloads.size(), 0);
  std::atomic<size_t> next{0};
  ledgerCertifierKeys keys;  // the page's certifiers, read once
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < payloads.size();)
      if (wanted[i] && transfers[i])
        ok[i] = peerCertifiedTransferAuthorized(app, ctx, payloads[i], *transfers[i], validators, &keys);
  };
  {
    std::vector<std::jthread> helpers;
    const size_t threads = std::min(kCheckThreads, payloads.size());
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  return ok;
}

// The member alone, as applyCertifiedWalletTransferEvent applies it once its checks passed.
bool applyAlone(frame::App& app, const platform::Context& ctx, const runMember& m) {
  const auto& t = m.Transfer;
  return withWalletLedgerApplyRetry(ctx, [&] {
           return applyCertifiedWalletCertificatePayload(app, ctx, t.Certificate, t.Request, t.Metadata);
         }).has_value();
}

// A member as the group writer knows a transfer.
certifiedPreparedTransfer preparedOf(const runMember& m) {
  certifiedPreparedTransfer p;
  p.Request = m.Transfer.Request;
  p.Metadata = m.Transfer.Metadata;
  p.Amount = m.Amount;
  p.TxHash = m.Transfer.Metadata.TxHash;
  p.TxHashText = m.TxHashText;
  p.HoldID = m.HoldID;
  return p;
}

// The members in one transaction, each with its outcome; an error (nothing
// committed) when a statement failed or a fresh member was refused. The fresh
// members' writes are held back in a run and sent as one statement per table
// (certified_group_rows.h); each member's checks read the ledger as the run
// leaves it. A member whose reads the run cannot carry first sends the run.
platform::Result<std::vector<bool>> applyTogether(frame::App& app, const platform::Context& ctx,
                                                  const std::vector<const runMember*>& members,
                                                  const frame::TextList& validators) {
  auto* pool = app.hotPool();
  if (!pool) return std::unexpected(ledgerBackendUnavailableError());
  // Looked up before the connection is taken: a lookup is a connection of its own.
  auto found = certifiedOptionalTablesCached(app, ctx);
  if (!found) return std::unexpected(std::move(found.error()));
  const certifiedOptionalTables tables = *found;
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = conn->begin(ctx, db::TxOptions{db::IsolationLevel::Serializable, false});
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The balance cache state is brought up to date once, after the last member.
  certifiedOptionalTables memberTables = tables;
  memberTables.CacheState = false;
  std::vector<bool> outcomes;
  std::vector<Statement> repeatWrites;
  certifiedGroupRun run;
  bool wrote = false;
  auto sendRun = [&] {
    auto out = certifiedGroupRunStatements(run);
    run.clear();
    return out;
  };
  // The keys stored already, read at once: a fresh member then sends its lock,
  // its stored-transfer read and its checks in one pipeline. A key a member
  // before it carries counts as stored.
  std::vector<char> repeat(members.size(), 0);
  std::vector<certifiedPreparedTransfer> prepared;
  {
    std::vector<std::string> keys;
    for (const runMember* m : members) {
      keys.push_back(m->Transfer.Request.IdempotencyKey);
      prepared.push_back(preparedOf(*m));
    }
    auto rows =
        db::exec_pipeline(ctx, *conn, {transfersByIdempotencyStatement(keys, false)}, kCertifiedPipeline);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto stored = scanSQLTransfersByIdempotency((*rows)[0]);
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::set<std::string> storedKeys, seen;
    for (const auto& [key, result] : *stored) storedKeys.insert(key);
    for (size_t k = 0; k < members.size(); ++k)
      repeat[k] = storedKeys.contains(keys[k]) || !seen.insert(keys[k]).second;
  }
  // What the span's checks would have written for its members goes in front
  // of the run's writes.
  std::vector<Statement> runPreWrites;
  auto sendRunWithSpan = [&] {
    auto out = std::exchange(runPreWrites, {});
    for (auto& st : sendRun()) out.push_back(std::move(st));
    return out;
  };
  // The certificate rows and money rows of a fresh member, joining the run.
  auto addToRun = [&](const runMember* m, const certifiedMoneyFigures& figures) -> platform::Status {
    const Json& certificate = m->Transfer.Certificate;
    const std::string certificateJSON = certificateJSONText(certificate);
    const auto payloadMD5 = certificatePayloadMD5(certificate);
    auto writes = certifiedWalletCertificateRowsStatements(certificate, certificateJSON, validators,
                                                           "wallet_transfer", false, payloadMD5);
    if (!writes) return std::unexpected(std::move(writes.error()));
    auto money = certifiedWalletMoneyStatements(m->Amount, m->Transfer.Metadata.TxHash, certificate,
                                                certificateJSON, m->Transfer.Request, m->Transfer.Metadata,
                                                figures, memberTables, payloadMD5);
    if (!money) return std::unexpected(std::move(money.error()));
    for (auto& st : money->Statements) writes->push_back(std::move(st));
    run.add(preparedOf(*m), figures, frame::relayInt(member(certificate, "ledger_height")),
            frame::relayString(member(certificate, "certificate_hash")), std::move(*writes));
    wrote = true;
    return {};
  };
  for (size_t k = 0; k < members.size(); ++k) {
    // Fresh members whose checks the run can carry: their reads in one round
    // trip, one statement per kind, and their checks over those rows.
    size_t spanTo = k;
    {
      certifiedGroupRun seen;
      while (spanTo < members.size() && !repeat[spanTo] &&
             certifiedGroupReads::joinSpan(prepared[spanTo], seen))
        ++spanTo;
    }
    if (spanTo - k >= 2) {
      std::vector<const certifiedPreparedTransfer*> span;
      for (size_t j = k; j < spanTo; ++j) span.push_back(&prepared[j]);
      certifiedGroupReads reads(span, tables, true, false);
      std::vector<Statement> lookups = sendRunWithSpan();
      const size_t first = lookups.size();
      for (auto& st : reads.statements()) lookups.push_back(std::move(st));
      auto looked = db::exec_pipeline(ctx, *conn, lookups, kCertifiedPipeline);
      if (!looked) return std::unexpected(std::move(looked.error()));
      if (auto st = reads.read(*looked, first); !st) return std::unexpected(std::move(st.error()));
      for (size_t j = 0; j < span.size(); ++j) {
        const runMember* m = members[k + j];
        const Json& certificate = m->Transfer.Certificate;
        // Stored since it was read: its checks wrote what a repeat does not.
        if (reads.stored(j)) return std::unexpected(ledgerIdempotencyConflictError());
        auto payloadHash = frame::stablePayloadID("payload", certificate);
        if (!payloadHash) return std::unexpected(std::move(payloadHash.error()));
        if (auto ok = reads.idempotency(j, *payloadHash); !ok) return std::unexpected(std::move(ok.error()));
        auto figures = reads.evaluate(j, m->Amount, run);
        if (!figures) return std::unexpected(std::move(figures.error()));
        if (auto st = addToRun(m, *figures); !st) return std::unexpected(std::move(st.error()));
        reads.applied(j, frame::relayString(member(certificate, "intent_id")), std::move(*payloadHash));
        outcomes.push_back(true);
      }
      runPreWrites = reads.writes();
      k = spanTo - 1;
      continue;
    }
    const runMember* m = members[k];
    const walletTransferRequest& r = m->Transfer.Request;
    const Json& certificate = m->Transfer.Certificate;
    std::vector<Statement> reads;
    if (!runPreWrites.empty() || (!run.empty() && !run.mayJoin(prepared[k]))) reads = sendRunWithSpan();
    const size_t storedAt = reads.size() + 1;
    reads.push_back(certifiedWalletKeyLockStatement(r.IdempotencyKey));
    if (app.ledger) ++app.ledger->certifiedPeerKeyLocks;
    reads.push_back(transferByIdempotencyStatement(r.IdempotencyKey, true));
    if (repeat[k]) {
      // A repeat: refused when it differs, else only its payload is
      // rewritten, with the run's last statements.
      reads.push_back(certifiedWalletAppliedCertificateStatement(m->TxHashText));
      auto rows = db::exec_pipeline(ctx, *conn, reads, kCertifiedPipeline);
      if (!rows) return std::unexpected(std::move(rows.error()));
      auto stored = scanSQLTransferByIdempotency((*rows)[storedAt]);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (!*stored) return std::unexpected(ledgerIdempotencyConflictError());  // not what was read
      auto applied = certifiedWalletAppliedCertificateFromRows((*rows)[storedAt + 1], m->TxHashText);
      if (!applied) return std::unexpected(std::move(applied.error()));
      const bool same = peerCertifiedRepeatSame(m->TxHashText, **stored, r, *applied, m->HoldID).has_value();
      if (same) repeatWrites.push_back(certifiedWalletAppliedTxPayloadStatement(m->TxHashText, certificate));
      outcomes.push_back(same);
      continue;
    }

    auto payloadHash = frame::stablePayloadID("payload", certificate);
    if (!payloadHash) return std::unexpected(std::move(payloadHash.error()));
    std::vector<Statement> checks = std::move(reads);
    if (auto ids = distinctWellFormedWallets({r.FromWalletID, r.ToWalletID}); !ids.empty())
      checks.push_back(ensureWalletRowsStatement(ids));
    const size_t keyAt = checks.size();
    for (auto& st : certifiedWalletIdempotencyStatements(r.IdempotencyKey,
                                                         frame::relayString(member(certificate, "intent_id")),
                                                         *payloadHash))
      checks.push_back(std::move(st));
    certifiedValidationPlan validation(r, m->Transfer.Metadata.TxHash, m->HoldID, tables);
    const size_t validationAt = checks.size();
    for (auto& st : validation.statements()) checks.push_back(std::move(st));
    auto looked = db::exec_pipeline(ctx, *conn, checks, kCertifiedPipeline);
    if (!looked) return std::unexpected(std::move(looked.error()));
    // Stored since it was read: its checks wrote what a repeat does not.
    auto stored = scanSQLTransferByIdempotency((*looked)[storedAt]);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return std::unexpected(ledgerIdempotencyConflictError());
    if (auto ok = certifiedWalletIdempotencyFromRows((*looked)[keyAt], *payloadHash); !ok)
      return std::unexpected(std::move(ok.error()));
    auto figures = validation.evaluate(*looked, validationAt, m->Amount, &run);
    if (!figures) return std::unexpected(std::move(figures.error()));
    if (auto st = addToRun(m, *figures); !st) return std::unexpected(std::move(st.error()));
    outcomes.push_back(true);
  }
  std::vector<Statement> last = sendRunWithSpan();
  for (auto& st : repeatWrites) last.push_back(std::move(st));
  if (wrote && tables.CacheState) last.push_back(wallets::walletBalanceCacheStateUpdate(true, tables.Circulation));
  if (last.empty()) {
    if (auto st = tx->commit(ctx); !st) return std::unexpected(std::move(st.error()));
  } else if (auto done = tx->commit_after(ctx, last); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return outcomes;
}

}  // namespace

std::vector<bool> applyCertifiedWalletTransferEvents(
    frame::App& app, const platform::Context& ctx, const std::vector<Json>& payloads, bool leaveBusy,
    const std::vector<std::optional<std::string>>& inPlaceDigests) {
  std::vector<bool> out(payloads.size(), false);
  if (payloads.empty() || !app.hotPool()) return out;
  std::vector<std::optional<peerCertifiedTransfer>> transfers;
  transfers.reserve(payloads.size());
  for (const Json& p : payloads) transfers.push_back(peerCertifiedTransferFromEvent(p));
  std::vector<runMember> members;
  // A transfer that the other path applies now is left to it: with leaveBusy
  // for good, else until this run's own claims are given back (busy), when
  // it takes that path's outcome or is applied alone. One the run holds twice
  // is its own; each claim is settled with the outcome of the event it holds.
  // Claimed before its checks, as a transfer alone is: a transfer left to the
  // other path is not checked here as well.
  std::map<std::string, certifiedPeerClaim> claims;
  std::map<std::string, size_t> claimedBy;
  std::vector<size_t> busy;
  std::vector<char> held(payloads.size(), 0);
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (!transfers[i]) continue;
    const std::string& key = transfers[i]->Request.IdempotencyKey;
    if (!claims.contains(key)) {
      auto claim = claimCertifiedPeerTransfer(app, key, payloads[i]);
      if (!claim) {
        if (!leaveBusy) busy.push_back(i);
        continue;
      }
      claims.emplace(key, std::move(*claim));
      claimedBy.emplace(key, i);
    }
    held[i] = 1;
  }
  // Applied by the other path since the caller looked, under this very
  // certificate: taken as applied, without its checks and its key lock.
  std::vector<const Json*> offered(payloads.size(), nullptr);
  for (size_t i = 0; i < payloads.size(); ++i)
    if (held[i]) offered[i] = &payloads[i];
  for (size_t i : certifiedTransfersInPlace(app, ctx, offered, inPlaceDigests)) {
    out[i] = true;
    held[i] = 0;
  }
  // A configuration that could not be read applies none of the run's
  // transfers (each is offered again later): no validator set stands in for
  // the one configured.
  auto read = certifiedWalletValidatorsChecked(app, ctx);
  if (!read) {
    platform::log::warn(
        "peer certified run left for later",
        {{"members", static_cast<int64_t>(payloads.size())}, {"error", read.error().message()}});
    std::fill(held.begin(), held.end(), 0);
  }
  const frame::TextList validators = read ? std::move(read->first) : frame::TextList{};
  const std::vector<char> authorized = authorizedSideBySide(app, ctx, payloads, transfers, held, validators);
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (!held[i] || !authorized[i]) continue;
    auto amount = certifiedTransferAmount(transfers[i]->Request.AmountUnits);
    if (!amount) continue;  // refused alone before any row
    runMember m;
    m.Index = i;
    m.Transfer = std::move(*transfers[i]);
    m.Amount = std::move(*amount);
    m.TxHashText = platform::crypto::hexEncode(m.Transfer.Metadata.TxHash);
    m.HoldID = std::string(frame::trimSpace(m.Transfer.Metadata.BalanceHoldID));
    members.push_back(std::move(m));
  }

  std::vector<const runMember*> together;
  auto flush = [&] {
    if (together.size() == 1) {
      out[together[0]->Index] = applyAlone(app, ctx, *together[0]);
    } else if (!together.empty()) {
      // A run that lost a serialization race is sent again as a run: one
      // by one is several times slower, and a replica that falls back on
      // every race never catches up.
      std::vector<bool> outcomes;
      auto st = withWalletLedgerApplyRetry(ctx, [&]() -> platform::Status {
        auto r = applyTogether(app, ctx, together, validators);
        if (!r) return std::unexpected(std::move(r.error()));
        outcomes = std::move(*r);
        return {};
      });
      if (st) {
        for (size_t k = 0; k < together.size(); ++k) out[together[k]->Index] = outcomes[k];
      } else if (!ctx.done()) {  // past its deadline, one by one would fail the same way
        platform::log::info("peer certified run applied one by one",
                            {{"members", static_cast<int64_t>(together.size())},
                             {"error", st.error().message()}});
        for (const runMember* m : together) out[m->Index] = applyAlone(app, ctx, *m);
      }
    }
    together.clear();
  };
  for (const runMember& m : members) {
    // A captured hold reads and writes the hold's row: such a transfer goes alone.
    if (!m.HoldID.empty()) {
      flush();
      out[m.Index] = applyAlone(app, ctx, m);
      continue;
    }
    together.push_back(&m);
    if (together.size() >= kRunTransactionMembers) flush();
  }
  flush();
  for (auto& [key, claim] : claims) claim.settle(out[claimedBy[key]]);
  claims.clear();
  for (size_t i : busy) out[i] = applyCertifiedWalletTransferEvent(app, ctx, payloads[i]);
  return out;
}

}  // namespace meshd::ledger
