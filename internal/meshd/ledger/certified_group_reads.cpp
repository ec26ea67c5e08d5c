/*
 * Evaluates a run of certified transfers, or of certified batches, on one shared set of database
 * reads. A constructor queues the statements in lock order and keeps their indexes, and read turns
 * the answers into maps by wallet, key and hash. The members are then taken in order: the checks
 * and evaluate combine those maps with what earlier members did, and applied (for delegated spends
 * also used) records a member before the next is looked at. The write methods return the
 * statements that store the outcome; the caller runs every statement.
 */
#include "meshd/ledger/certified_group_reads.h"

#include "meshd/frame/text.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/wallet_projection.h"
#include "meshd/wallets/delegated_spend_usage.h"
#include "meshd/wallets/balance_snapshot.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/crypto/digest.h"
#include "platform/db/param.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using db::array_literal;
using db::Rows;
using db::Statement;
using frame::BigInt;

platform::Error readsError(std::string_view what) {
  return platform::Error(platform::ErrorCode::Database, "group reads: " + std::string(what));
}

// Column 0 is the wallet and column 1 its signed units as text. A wallet without a row gets no
// entry, which the readers take as zero or, for a projection, as the history balance. A value that
// does not parse ends the read with the rows before it already in the map.
platform::Status unitsByWallet(const Rows& rows, std::map<std::string, BigInt>& out) {
  for (auto row : rows) {
    auto units = frame::signedUnits(row.text(1));
    if (!units) return std::unexpected(std::move(units.error()));
    out.insert_or_assign(std::string(row.text(0)), std::move(*units));
  }
  return {};
}

// The idempotency rows of the keys, locked, key by key as each member's own
// lookup: a plan made while the table was empty scans it whole when the keys
// come as one array condition.
Statement idempotencyRowsStatement(const std::vector<std::string>& keys) {
  // A key without a row gives no answer row, so its absence from the result means that nothing is
  // recorded for it. The rows found stay locked until the transaction ends.
  return {
      "SELECT k.idempotency_key, k.payload_hash FROM unnest($1::text[]) AS u(key) CROSS JOIN LATERAL"
      " (SELECT idempotency_key, payload_hash FROM ledger_idempotency_keys WHERE idempotency_key = u.key"
      " FOR UPDATE) k",
      {array_literal(keys)}};
}

// The pending rows of the applied members' keys, in their order; a row there
// before holds the same payload (checked) and is taken over.
Statement pendingIdempotencyStatement(const std::vector<std::string>& keys,
                                      const std::vector<std::string>& intents,
                                      const std::vector<std::string>& payloads) {
  // On a conflict only the intent and the time change; the payload hash and status of the existing
  // row stay. The three arrays are read side by side and must have equal length. A key listed
  // twice would make PostgreSQL refuse the statement, as one insert may not update the same row
  // twice.
  return {
      "INSERT INTO ledger_idempotency_keys (idempotency_key, intent_id, payload_hash, status)"
      " SELECT k, i, h, 'pending' FROM unnest($1::text[], $2::text[], $3::text[]) WITH ORDINALITY AS t(k, i, h, n)"
      " ORDER BY n ON CONFLICT (idempotency_key) DO UPDATE SET intent_id = EXCLUDED.intent_id, updated_at = now()",
      {array_literal(keys), array_literal(intents), array_literal(payloads)}};
}

}  // namespace

// Whether a transfer can go through group reads at all, judged without its neighbours: the check
// against a fresh, empty run leaves only the member's own conditions. A delegated spend needs its
// hash here because its usage row and event are stored under it.
bool certifiedGroupReads::mayRead(const certifiedPreparedTransfer& p, bool delegated) {
  const auto& r = p.Request;
  if (!wallets::isWalletID(r.FromWalletID) || !wallets::isWalletID(r.ToWalletID)) return false;
  if (delegated && certifiedDelegatedSpend(p.Metadata) && p.TxHash.empty()) return false;
  return certifiedGroupRun().mayJoin(p, delegated);
}

// Adds a transfer to the span being collected. The key, hash and message seed are entered only
// after both checks pass, so a refused member leaves the span unchanged and can start the next
// one.
bool certifiedGroupReads::joinSpan(const certifiedPreparedTransfer& p, certifiedGroupRun& span, bool delegated) {
  if (!mayRead(p, delegated) || !span.mayJoin(p, delegated)) return false;
  span.Keys.insert(p.Request.IdempotencyKey);
  span.TxHashes.insert(p.TxHashText);
  if (!p.Metadata.SignedMessage.empty())
    span.Seeds.insert(wallets::signedMessageSeed(p.Metadata.SignedMessage));
  return true;
}

// The index returned is the place of the statement's answer, counted from this object's first
// statement; read adds the caller's offset to it.
size_t certifiedGroupReads::add(Statement st) {
  statements_.push_back(std::move(st));
  return statements_.size() - 1;
}

// Only pointers to the members are kept, and the later methods read through them by index, so the
// prepared transfers must outlive this object. Nothing is sent to the database here: the
// statements are only queued.
certifiedGroupReads::certifiedGroupReads(std::vector<const certifiedPreparedTransfer*> members,
                                         const certifiedOptionalTables& tables, bool createSenders,
                                         bool withHeight, bool delegated)
    : members_(std::move(members)), createSenders_(createSenders), usageTable_(tables.DSRUsage) {
  std::vector<std::string> keys, hashes, senders;
  std::vector<wallets::signedMessage> messages;
  std::set<std::string> all, from;
  for (const auto* p : members_) {
    const auto& r = p->Request;
    keys.push_back(r.IdempotencyKey);
    hashes.push_back(platform::crypto::hexEncode(p->TxHash));
    if (!p->Metadata.SignedMessage.empty()) messages.push_back(p->Metadata.SignedMessage);
    // The sets drop duplicates and sort: members A to B and B to C give the wallets A, B, C and
    // the senders A, B.
    all.insert(r.FromWalletID);
    all.insert(r.ToWalletID);
    from.insert(r.FromWalletID);
  }
  wallets_.assign(all.begin(), all.end());
  senders.assign(from.begin(), from.end());
  // In the order of each member's own lookups: its key, its stored transfer
  // and idempotency row, its signed message, then the wallets' rows in the
  // engine's lock order, the ttx hash, the history and the tip.
  locks_ = add(certifiedKeyLocksStatement(keys));
  stored_ = add(transfersByIdempotencyStatement(keys, true));
  // Key by key, as each member's own lookup: a plan made while the table was
  // empty scans it whole when the keys come as one array condition.
  idempotency_ =
add(idempotencyRowsStatement(keys));
  // Without a signed message in the run, uses_ stays empty and read skips that part. The locks
  // come before the lookup, so another run with the same message cannot slip in between the lookup
  // and this run's writes.
  if (!messages.empty()) {
    add(wallets::signedMessageLocksStatement(messages));
    uses_ = add(wallets::signedMessageUsesStatement(messages));
  }
  walletsAt_ = add(walletKeysLockStatement(wallets_));
  // The optional tables are asked for only when present. A statement naming a missing table would
  // fail and take the whole transaction with it.
  if (tables.Circulation) circulation_ = add(wallets::circulationLockStatement());
  projection_ = add(projectionBalancesStatement(wallets_));
  if (tables.Holds)
    holds_ = add(activeHoldsByWalletStatement(senders));
  ttx_ = add(ttxHashesStatement(hashes));
  // Locked too, last of the wallets' rows as in the group's lock order: the
  // run's movements update them.
  history_ = add(historyBalancesLockStatement(wallets_));
  totals_ = add(historyTotalsStatement());
  // After the wallets' rows, as in each delegated member's own lookups.
  std::set<int64_t> rules;
  std::vector<std::string> delegatedHashes;
  if (delegated) {
    // Rule ids go into a set, as several spends may share one rule, while the hashes are listed
    // one for each delegated spend. If there is none, rules_ stays empty, rule lets the members
    // pass and used does nothing.
    for (const auto* p : members_) {
      if (!certifiedDelegatedSpend(p->Metadata)) continue;
      rules.insert(p->Metadata.DSRRuleID);
      delegatedHashes.push_back(p->TxHashText);
    }
  }
  if (!rules.empty()) {
    rules_.emplace(rules, usageTable_);
    rulesAt_ = add(rules_->statement());
    if (usageTable_) {
      // A spend whose usage row is there already adds none, nor its event.
      usedAt_ = add({"SELECT encode(u.tx_hash, 'hex') FROM unnest($1::text[]) AS h CROSS JOIN LATERAL"
                     " (SELECT tx_hash FROM delegated_spend_usage WHERE tx_hash = decode(h, 'hex') LIMIT 1) u",
                     {array_literal(delegatedHashes)}});
      // The answer decides only about the events. Without that table the usage rows are still
      // written.
      eventsTableAt_ = add(
          {"SELECT EXISTS (SELECT 1 FROM information_schema.tables"
           " WHERE table_schema = current_schema() AND table_name = 'relay_sync_events')",
           {}});
    }
  }
  if (withHeight) height_ = add(certifiedWalletNextHeightStatement());
}

// The answers may sit inside a longer list, with this object's first one at index first. If first
// is 2, the statement queued as number 3 is answered by rows[5]. The size is checked before
// anything is indexed, so a short list is an error and not a read past the end.
platform::Status certifiedGroupReads::read(const std::vector<Rows>& rows, size_t first) {
  if (rows.size() < first + statements_.size()) return std::unexpected(readsError("missing answers"));
  auto at = [&](size_t i) -> const Rows& { return rows[first + i]; };
  auto stored = scanSQLTransfersByIdempotency(at(stored_));
  if (!stored) return std::unexpected(std::move(stored.error()));
  for (auto& [key, result] : *stored) storedByKey_.insert_or_assign(std::move(key), std::move(result));
  for (auto row : at(idempotency_))
    payloadByKey_.insert_or_assign(std::string(row.text(0)), std::string(frame::trimSpace(row.text(1))));
  if (uses_) {
    auto uses = wallets::signedMessageUsesFromRows(at(*uses_));
    if (!uses) return std::unexpected(std::move(uses.error()));
    usesBySeed_ = std::move(*uses);
  }
  for (auto row : at(walletsAt_)) existing_.insert(std::string(row.text(0)));
  if (auto st = unitsByWallet(at(projection_), projectionOf_); !st) return st;
  if (holds_) {
    if (auto st = unitsByWallet(at(*holds_), held_); !st) return st;
  }
  for (auto row : at(ttx_)) ttxHashes_.insert(std::string(row.text(0)));
  if (auto st = unitsByWallet(at(history_), historyOf_); !st) return st;
  const Rows& totals = at(totals_);
  // Without its totals row the supply rule has nothing to hold a movement to.
  if (totals.size() != 1 || totals[0].is_null(0) || totals[0].is_null(1))
    return platform::fail(platform::ErrorCode::Database, "wallet history totals row is missing");
  auto minted = frame::signedUnits(totals[0].text(0));
  auto positive = frame::signedUnits(totals[0].text(1));
  // If minted parsed, the positive supply is what failed; otherwise the error is that of minted,
  // even when both are bad.
  if (!minted || !positive) return std::unexpected(minted ? positive.error() : minted.error());
  minted_ = std::move(*minted);
  positive_ = std::move(*positive);
  if (rulesAt_) {
    if (auto st = rules_->read(at(*rulesAt_)); !st) return st;
  }
  if (usedAt_) {
    for (auto row : at(*usedAt_)) usedHashes_.insert(std::string(row.text(0)));
  }
  if (eventsTableAt_) {
    const Rows& found = at(*eventsTableAt_);
    // PostgreSQL writes a true boolean as "t" in text form; anything else, or no row, counts as no
    // events table.
    eventsTable_ = found.size() == 1 && found[0].text(0) == "t";
  }
  if (height_) {
    auto tip = certifiedWalletNextHeightFromRows(at(*height_));
    if (!tip) return std::unexpected(std::move(tip.error()));
    tip_ = std::move(*tip);
  }
  return {};
}

// Passes a member that is not a delegated spend, and also every member when the object was built
// without delegated rules. The check sees the spends that used has counted so far, so used has to
// run for one member before rule is asked about the next.
platform::Status certifiedGroupReads::rule(size_t k) const {
  const certifiedPreparedTransfer& p = *members_[k];
  if (!rules_ || !certifiedDelegatedSpend(p.Metadata)) return {};
  return rules_->check(p.Metadata.DSRRuleID, p.Request.FromWalletID, p.Metadata.DelegatePubkey, p.Amount);
}

// Null when the member has no signed message or no use of it was found. It knows only the uses
// read from the database; those of earlier members in the run are not added here. The pointer
// leads into usesBySeed_ and lives no longer than this object.
const wallets::signedMessageUse* certifiedGroupReads::firstUse(size_t k) const {
  const auto& m = members_[k]->Metadata.SignedMessage;
  if (m.empty()) return nullptr;
  auto it = usesBySeed_.find(wallets::signedMessageSeed(m));
  return it == usesBySeed_.end() ? nullptr : &it->second;
}

// The transfer already stored under the member's key, or null. Like firstUse it reflects the
// database at the time of the read, not what the run itself has applied.
const SettlementResult* certifiedGroupReads::stored(size_t k) const {
  auto it = storedByKey_.find(members_[k]->Request.IdempotencyKey);
  return it == storedByKey_.end() ? nullptr : &it->second;
}

// A key without a row passes, and so does one with the same payload hash, whose row the pending
// insert then takes over. The same key with another payload is a conflict.
platform::Status certifiedGroupReads::idempotency(size_t k, std::string_view payloadHash) const {
  auto it = payloadByKey_.find(members_[k]->Request.IdempotencyKey);
  if (it != payloadByKey_.end() && it->second != payloadHash)
    return std::unexpected(ledgerIdempotencyConflictError());
  return {};
}

// Counts wallets that earlier members create as present before their rows are written. After A to
// B has been applied with B new, a following B to C finds its sender.
bool certifiedGroupReads::exists(const std::string& wallet) const {
  return existing_.contains(wallet) || created_.contains(wallet);
}

// Works out the balances just before member k moves its money: the figures read from the database,
// with the run's earlier movements carried in. It changes nothing here, so a refused member leaves
// no trace, and an accepted one has to be recorded through applied.
platform::Result<certifiedMoneyFigures> certifiedGroupReads::evaluate(size_t k, const BigInt& amount,
                                                                      const certifiedGroupRun& run) const {
  const certifiedPreparedTransfer& p = *members_[k];
  const auto& r = p.Request;
  // The sender must be registered; a well-formed receiver is created (both
  // for a peer's transfer).
  if (!createSenders_ && !exists(r.FromWalletID)) return std::unexpected(ledgerWalletNotFoundError());
  auto units = [](const std::map<std::string, BigInt>& m, const std::string& w) {
    auto it = m.find(w);
    return it == m.end() ? BigInt(0) : it->second;
  };
  certifiedMoneyFigures f;
  f.Snapshot = wallets::historicalSnapshot{units(historyOf_, r.FromWalletID), units(historyOf_, r.ToWalletID),
                                           minted_, positive_};
  // A wallet without a projection row starts at its history balance, as its seeded row would.
  auto projection = [&](const std::string& w) {
    auto it = projectionOf_.find(w);
    return it == projectionOf_.end() ? units(historyOf_, w) : it->second;
  };
  f.SenderProjection = projection(r.FromWalletID);
  f.ReceiverProjection = projection(r.ToWalletID);
  run.carryInto(r, f);
  // Holds reduce the projection only. With a projection of 100, 30 held and a history of 100,
  // available is 70, so an amount of 80 is refused although the history would cover it. The amount
  // must fit both balances and the supply rule, and this comes after carryInto so that earlier
  // spends in the run count.
  const BigInt available = f.SenderProjection - units(held_, r.FromWalletID);
  const auto& s = f.Snapshot;
  if (available < amount || s.SenderUnits < amount ||
      wallets::futurePositiveSupplyExceedsMint(s.SenderUnits, s.ReceiverUnits, s.MintedUnits,
                                               s.PositiveSupply, amount))
    return std::unexpected(ledgerInsufficientBalanceError());
  // A hash already in the ttx table is a conflict. This is tested last, so a sender who is also
  // short of funds gets the balance error instead.
  if (ttxHashes_.contains(platform::crypto::hexEncode(p.TxHash)))
    return std::unexpected(ledgerIdempotencyConflictError());
  return f;
}

// Records the usage of an applied delegated spend. A hash with a usage row, found in the database
// or added by an earlier call, is passed over, so a spend is counted once. If building the event
// fails, the method returns before the row, the hash and the count are touched.
platform::Status certifiedGroupReads::used(size_t k, int64_t createdAtMicro) {
  const certifiedPreparedTransfer& p = *members_[k];
  const auto& r = p.Request;
  // Its usage row, when new, as its own insert would add it, and the event
  // that follows a new row; the members after it count it.
  if (rules_ && usageTable_ && certifiedDelegatedSpend(p.Metadata) && !usedHashes_.contains(p.TxHashText)) {
    const auto& m = p.Metadata;
    const auto amount = static_cast<int64_t>(p.Amount);
    if (eventsTable_) {
      auto event = wallets::walletDSRUsageSyncEventStatement(m.DSRRuleID, r.FromWalletID, m.DelegatePubkey,
                                                             "transfer", amount, "", p.TxHash, createdAtMicro);
      if (!event) return std::unexpected(std::move(event.error()));
      // The event may be empty without being an error; the usage row is then added with no event
      // to follow it.
      if (*event) usageEvents_.push_back(std::move(**event));
    }
    usageRows_.push_back({m.DSRRuleID, r.FromWalletID, m.DelegatePubkey, amount, p.TxHashText, createdAtMicro});
    usedHashes_.insert(p.TxHashText);
    rules_->count(m.DSRRuleID, p.Amount, createdAtMicro);
  }
  return {};
}

// Records member k as accepted. It has to be called before the next member is evaluated, because
// exists reads the wallets created here. One entry goes to each of the three pending lists, which
// must stay equally long, since the insert pairs them by position.
void certifiedGroupReads::applied(size_t k, std::string intentID, std::string payloadHash) {
  const auto& r = members_[k]->Request;
  // The set answers exists and the vector keeps the order for the insert. A wallet already known
  // is skipped, so each new one is listed once however many members pay into it.
  auto create = [&](const std::string& w) {
    if (!exists(w)) {
      created_.insert(w);
      createdInOrder_.push_back(w);
    }
  };
  // In the order the member's own statement lists them.
  if (createSenders_) create(r.FromWalletID);
  create(r.ToWalletID);
  pendingKeys_.push_back(r.IdempotencyKey);
  pendingIntents_.push_back(std::move(intentID));
  pendingPayloads_.push_back(std::move(payloadHash));
}

// Wallet rows come before the idempotency rows. A part with nothing to write adds no statement, so
// a run in which no member was applied gives an empty list.
std::vector<Statement> certifiedGroupReads::writes() const {
  std::vector<Statement> out;
  if (!createdInOrder_.empty()) out.push_back(ensureWalletRowsStatement(createdInOrder_));
  if (!pendingKeys_.empty())
    out.push_back(pendingIdempotencyStatement(pendingKeys_, pendingIntents_, pendingPayloads_));
  return out;
}

// One statement inserts the usage rows together and the events follow it. Returning early without
// rows loses no event, since used adds an event only along with its row.
std::vector<Statement> certifiedGroupReads::usageWrites() const {
  std::vector<Statement> out;
  if (usageRows_.empty()) return out;
  out.push_back(certifiedDSRUsageRowsStatement(usageRows_));
  out.insert(out.end(), usageEvents_.begin(), usageEvents_.end());
  return out;
}

// One malformed wallet id in any item keeps the whole batch out. The empty run then tests the
// items without regard to other batches.
bool certifiedGroupBatchReads::mayRead(const certifiedPreparedBatch& p) {
  for (const auto& item : p.Items)
    if (!wallets::isWalletID(item.Req.FromWalletID) || !wallets::isWalletID(item.Req.ToWalletID)) return false;
  return certifiedGroupRun().mayJoinBatch(p.Items);
}

// The batch joins as a whole or not at all: the keys and hashes of its items are entered only once
// both checks have passed.
bool certifiedGroupBatchReads::joinSpan(const certifiedPreparedBatch& p, certifiedGroupRun& span) {
  if (!mayRead(p) || !span.mayJoinBatch(p.Items)) return false;
  for (const auto& item : p.Items) {
    span.Keys.insert(item.Req.IdempotencyKey);
    span.TxHashes.insert(item.TxHashHex);
  }
  return true;
}

size_t certifiedGroupBatchReads::add(Statement st) {
  statements_.push_back(std::move(st));
  return statements_.size() - 1;
}

// storedOf_ gets one slot for each member and takes its size from members_, as the parameter has
// been moved from by then. This needs members_ to be declared before storedOf_ in the class,
// because members are initialized in the order of declaration.
certifiedGroupBatchReads::certifiedGroupBatchReads(std::vector<const certifiedPreparedBatch*> members,
                                                   const certifiedOptionalTables& tables)
    : members_(std::move(members)), storedOf_(members_.size()) {
  std::vector<std::string> batchLocks, keys, hashes;
  std::set<std::string> all;
  for (size_t k = 0; k < members_.size(); ++k) {
    const auto* p = members_[k];
    // The lock's name is hashed to a number in the statement below, so code that is to exclude
    // this batch must build exactly the same text from the intent id.
    batchLocks.push_back("wallet-ledger-certified-batch:" + p->IntentID);
    for (const auto& item : p->Items) {
      keys.push_back(item.Req.IdempotencyKey);
      // Remembers which batch asked for a key, so that read can hand each stored transfer to its
      // batch. emplace keeps the first batch if a key should come twice.
      memberOfKey_.emplace(item.Req.IdempotencyKey, k);
      hashes.push_back(item.TxHashHex);
      all.insert(item.Req.FromWalletID);
      all.insert(item.Req.ToWalletID);
    }
  }
  wallets_.assign(all.begin(), all.end());
  // In the order of each batch's own lookups: its batch lock, its keys, its
  // stored transfers and idempotency rows, then the wallets' rows in the
  // engine's lock order, the ttx hashes, the history and the tip.
  locks_ = add({"SELECT count(pg_advisory_xact_lock(hashtext(k))) FROM unnest($1::text[]) AS k",
                {array_literal(batchLocks)}});
  keyLocks_ = add(certifiedKeyLocksStatement(keys));
  stored_ = add(transfersByIdempotencyStatement(keys, true));
  idempotency_ =
add(idempotencyRowsStatement(keys));
  walletsAt_ = add(walletKeysLockStatement(wallets_));
  if (tables.Circulation) circulation_ = add(wallets::circulationLockStatement());
  projection_ = add(projectionBalancesStatement(wallets_));
  // Asked for the whole wallet list, not just the senders as for single transfers, because
  // evaluate passes on the holds of every wallet in the batch.
  if (tables.Holds)
    holds_ = add(activeHoldsByWalletStatement(wallets_));
  ttx_ = add(ttxHashesStatement(hashes));
  history_ = add(historyBalancesLockStatement(wallets_));
  totals_ = add(historyTotalsStatement());
  height_ = add(certifiedWalletNextHeightStatement());
}

// Works like the transfers' read, with the same offset rule, but sorts the stored transfers by
// batch and needs the tip, which is always asked for here.
platform::Status certifiedGroupBatchReads::read(const std::vector<Rows>& rows, size_t first) {
  if (rows.size() < first + statements_.size()) return std::unexpected(readsError("missing answers"));
  auto at = [&](size_t i) -> const Rows& { return rows[first + i]; };
  auto stored = scanSQLTransfersByIdempotency(at(stored_));
  if (!stored) return std::unexpected(std::move(stored.error()));
  for (auto& [key, result] : *stored) {
    auto it = memberOfKey_.find(key);
    // A row no member asked for by that key belongs to no one member.
    if (it == memberOfKey_.end()) return std::unexpected(readsError("a stored transfer under another key"));
    storedOf_[it->second].emplace_back(std::move(key), std::move(result));
  }
  for (auto row : at(idempotency_))
    payloadByKey_.insert_or_assign(std::string(row.text(0)), std::string(row.text(1)));
  for (auto row : at(walletsAt_)) existing_.insert(std::string(row.text(0)));
  if (auto st = unitsByWallet(at(projection_), projectionOf_); !st) return st;
  if (holds_) {
    if (auto st = unitsByWallet(at(*holds_), held_); !st) return st;
  }
  for (auto row : at(ttx_)) ttxHashes_.insert(std::string(row.text(0)));
  if (auto st = unitsByWallet(at(history_), historyOf_); !st) return st;
  auto totals = certifiedWalletHistoryTotalsFromRows(at(totals_));
  if (!totals) return std::unexpected(std::move(totals.error()));
  totalsFigures_ = std::move(*totals);
  auto tip = certifiedWalletNextHeightFromRows(at(height_));
  if (!tip) return std::unexpected(std::move(tip.error()));
  tip_ = std::move(*tip);
  return {};
}

// Tells how much of batch k is stored already. For three items, no row gives neither Some nor All,
// two rows give Some, and three give both; an empty batch is never All. A stored transfer that
// does not match its item is an error, so a yes means the same transfers and not just the same
// keys.
platform::Result<certifiedBatchExisting> certifiedGroupBatchReads::existing(size_t k) const {
  // As the batch's own read: each row against its item by the trimmed key.
  const auto& items = members_[k]->Items;
  std::map<std::string, const certifiedWalletBatchItem*> byKey;
  for (const auto& item : items) byKey.emplace(std::string(frame::trimSpace(item.Req.IdempotencyKey)), &item);
  certifiedBatchExisting out;
  std::set<std::string> found;
  std::vector<std::pair<const certifiedWalletBatchItem*, SettlementResult>> matched;
  for (const auto& [key, result] : storedOf_[k]) {
    auto it = byKey.find(key);
    if (it == byKey.end()) return std::unexpected(ledgerIdempotencyConflictError());
    if (auto same = certifiedWalletEnsureSame(it->second->TxHashHex, result, it->second->Req); !same)
      return std::unexpected(std::move(same.error()));
    found.insert(key);
    matched.emplace_back(it->second, result);
  }
  // The rows were gathered in the order of the database answer; the stored results have to be
  // given in the order of the items.
  out.Stored = certifiedBatchStoredInItemOrder(items, std::move(matched));
  out.Some = !found.empty();
  out.All = !items.empty() && found.size() == items.size();
  return out;
}

// The hash compared is derived from the batch's payload hash and the item together, so an item's
// key used earlier in a different batch payload is a conflict. One such item refuses the whole
// batch.
platform::Status certifiedGroupBatchReads::idempotency(size_t k) const {
  const auto& p = *members_[k];
  for (const auto& item : p.Items) {
    auto it = payloadByKey_.find(item.Req.IdempotencyKey);
    if (it != payloadByKey_.end() && it->second != certifiedWalletBatchItemPayloadHash(p.PayloadHash, item))
      return std::unexpected(ledgerIdempotencyConflictError());
  }
  return {};
}

bool certifiedGroupBatchReads::exists(const std::string& wallet) const {
  return existing_.contains(wallet) || created_.contains(wallet);
}

// Gathers the starting figures of the batch's wallets and leaves the arithmetic to
// certifiedWalletBatchPlanFrom, which also gets the run with its earlier batches. Senders are
// checked before receivers are created: if B is new, a batch with A to B and B to C is refused,
// but B may send in a later batch once this one is applied.
platform::Result<certifiedWalletBatchBalancePlan> certifiedGroupBatchReads::evaluate(
    size_t k, const certifiedGroupRun& run) const {
  const auto& items = members_[k]->Items;
  // Every sender registered; the receivers are created.
  for (const auto& item : items)
    if (!exists(item.Req.FromWalletID)) return std::unexpected(ledgerWalletNotFoundError());
  const auto wallets = certifiedWalletBatchWallets(items);
  auto units = [](const std::map<std::string, BigInt>& m, const std::string& w) {
    auto it = m.find(w);
    return it == m.end() ? BigInt(0) : it->second;
  };
  certifiedWalletBatchReadState state;
  std::map<std::string, BigInt> history;
  for (const auto& w : wallets) {
    // A wallet without a projection row starts at its history balance, as its seeded row would.
    auto it = projectionOf_.find(w);
    state.Balances.emplace(w, it == projectionOf_.end() ? units(historyOf_, w) : it->second);
    if (auto h = held_.find(w); h != held_.end()) state.Held.emplace(w, h->second);
    if (auto h = historyOf_.find(w); h != historyOf_.end()) history.emplace(w, h->second);
  }
  // A single used hash marks the state for the whole batch. It is passed on to the plan and not
  // refused here.
  for (const auto& item : items)
    if (ttxHashes_.contains(item.TxHashHex)) state.TxHashUsed = true;
  state.Totals = totalsFigures_;
  state.History = std::move(history);
  return certifiedWalletBatchPlanFrom(items, wallets, std::move(state), &run);
}

// Must follow an accepted evaluate and precede that of the next batch, which relies on the
// receivers created here.
void certifiedGroupBatchReads::applied(size_t k) {
  const auto& p = *members_[k];
  // In the order the batch's own statements list them.
  for (const auto& w : certifiedWalletBatchReceiverWallets(p.Items)) {
    if (!exists(w)) {
      created_.insert(w);
      createdInOrder_.push_back(w);
    }
  }
  // Wallets without a projection row are listed for seeding. projectionOf_ keeps the database
  // figures and is not updated, so seeded_ is what stops a wallet shared by two batches from being
  // listed twice.
  for (const auto& w : certifiedWalletBatchWallets(p.Items)) {
    if (!projectionOf_.contains(w) && seeded_.insert(w).second) seededInOrder_.push_back(w);
  }
  for (const auto& item : p.Items) {
    pendingKeys_.push_back(item.Req.IdempotencyKey);
    pendingIntents_.push_back(p.IntentID);
    pendingPayloads_.push_back(certifiedWalletBatchItemPayloadHash(p.PayloadHash, item));
  }
}

// The order is wallet rows, projection seeds, then idempotency rows. Lists that stayed empty add
// no statement.
std::vector<Statement> certifiedGroupBatchReads::writes() const {
  std::vector<Statement> out;
  if (!createdInOrder_.empty()) out.push_back(ensureWalletRowsStatement(createdInOrder_));
  if (!seededInOrder_.empty()) out.push_back(seedProjectionStatement(seededInOrder_));
  if (!pendingKeys_.empty())
    out.push_back(pendingIdempotencyStatement(pendingKeys_, pendingIntents_, pendingPayloads_));
  return out;
}

}  // namespace meshd::ledger
