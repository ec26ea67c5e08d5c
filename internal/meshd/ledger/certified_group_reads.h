// The reads of a span of single transfers inside one group, set-wise: each
// kind of row (key locks, stored transfers, idempotency rows, signed message
// uses, wallets, projections in wallet-id order, holds, ttx hashes, history
// balances and totals, the tip) is read for every member with one statement,
// all in one round trip, and each member's checks run here over those rows
// and over what the members before it carry (certifiedGroupRun). The reads
// write nothing: what a member's own lookups would have written (its new
// wallet rows, its pending idempotency row) is written for the applied
// members only, in front of the run's writes.
//
// With delegated on (the applier's spans), a delegate-signed member joins
// too: the rules of the span's delegated members are locked and read with
// their usage, each member's limits are checked over them and the usage of
// the delegated members applied before it, and their usage rows and events
// are written after the run's writes.
//
// A span never holds two members of one key, tx hash or signed message, and
// only members whose checks the carried state can express (mayRead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/certified_batch_apply.h"
#include "meshd/ledger/certified_batch_dsr.h"
#include "meshd/ledger/certified_batch_plan.h"
#include "meshd/ledger/certified_group_rows.h"
#include "meshd/ledger/certified_rows.h"
#include "meshd/wallets/signed_message_once.h"
#include "platform/db/pipeline.h"
#include "platform/error.h"

namespace meshd::ledger {

class certifiedGroupReads {
 public:
  // createSenders: a peer's transfers create their senders' rows as well as
  // their receivers'; a local one must find its sender. withHeight: the tip
  // is read (a local transfer takes the next height; a peer's carries its own).
  certifiedGroupReads(std::vector<const certifiedPreparedTransfer*> members,
                      const certifiedOptionalTables& tables, bool createSenders, bool withHeight,
                      bool delegated = false);

  // Whether p's checks can run over the span's reads: both wallet ids well
  // formed, and nothing the run cannot carry (a hold, a delegated rule unless
  // delegated, a reward payout, a self-transfer).
  static bool mayRead(const certifiedPreparedTransfer& p, bool delegated = false);
  // Whether p may join a span of the members in `span` (no shared key, tx
  // hash or signed message), and then notes it there.
  static bool joinSpan(const certifiedPreparedTransfer& p, certifiedGroupRun& span, bool delegated = false);

  size_t size() const { return members_.size(); }
  std::vector<platform::db::Statement>& statements() { return statements_; }
  // rows[first + i] answers statements()[i].
  platform::Status read(const std::vector<platform::db::Rows>& rows, size_t first);

  // Member k's first use of its signed message, when one is recorded.
  const wallets::signedMessageUse* firstUse(size_t k) const;
  // Member k's stored transfer under its key, when there is one.
  const SettlementResult* stored(size_t k) const;
  // The key's idempotency row names another payload: "ledger idempotency conflict".
  platform::Status idempotency(size_t k, std::string_view payloadHash) const;
  // Member k's checks over the reads and the run, in the order the member's
  // own lookups make them: the figures its money rows are written from, or
  // its refusal.
  platform::Result<certifiedMoneyFigures> evaluate(size_t k, const frame::BigInt& amount,
                                                   const certifiedGroupRun& run) const;
  // Member k's delegated rule (when it is delegate-signed) over the rule's
  // usage and the delegated members applied before it.
  platform::Status rule(size_t k) const;
  // The next height and the tip's hash, as read (withHeight).
  const std::pair<int64_t, std::string>& tip() const { return tip_; }
  // Member k is applied: its new wallets exist for the members after it, and
  // its pending idempotency row is to be written.
  void applied(size_t k, std::string intentID, std::string payloadHash);
  // Member k, delegate-signed, is applied with its usage created at
  // createdAtMicro: its usage row (when new) and event are to be written, and
  // it counts for the members after it.
  platform::Status used(size_t k, int64_t createdAtMicro);
  // The rows the applied members' lookups would have written, to go before
  // the run's writes; none when nothing was applied.
  std::vector<platform::db::Statement> writes() const;
  // The applied delegated members' new usage rows and their events, to go
  // after the run's writes; none without them.
  std::vector<platform::db::Statement> usageWrites() const;

 private:
  size_t add(platform::db::Statement st);
  bool exists(const std::string& wallet) const;

  std::vector<const certifiedPreparedTransfer*> members_;
  const bool createSenders_;
  std::vector<platform::db::Statement> statements_;
  std::vector<std::string> wallets_;  // distinct, ascending
  std::optional<size_t> uses_, circulation_, holds_, height_;
  size_t locks_ = 0, stored_ = 0, idempotency_ = 0, walletsAt_ = 0, projection_ = 0, ttx_ = 0, history_ = 0,
         totals_ = 0;

  std::map<std::string, SettlementResult> storedByKey_;
  std::map<std::string, std::string> payloadByKey_;
  std::map<std::string, wallets::signedMessageUse> usesBySeed_;
  std::set<std::string> existing_, created_;
  std::vector<std::string> createdInOrder_;
  std::map<std::string, frame::BigInt> projectionOf_, held_, historyOf_;
  frame::BigInt minted_, positive_;
  std::set<std::string> ttxHashes_;
  std::pair<int64_t, std::string> tip_{1, ""};
  std::vector<std::string> pendingKeys_, pendingIntents_, pendingPayloads_;

  bool usageTable_ = false;
  std::optional<certifiedDSRRules> rules_;
  std::optional<size_t> rulesAt_, usedAt_, eventsTableAt_;
  std::set<std::string> usedHashes_;  // delegated members' tx hashes with a usage row
  bool eventsTable_ = false;
  std::vector<certifiedDSRUsageRow> usageRows_;
  std::vector<platform::db::Statement> usageEvents_;
};

// The same for a span of batches (nonce purchases, validate billing): the
// batch locks, keys, stored transfers, idempotency rows, wallets,
// projections, holds, ttx hashes, history balances and totals and the tip,
// one statement per kind for every member, and each member's checks over
// them and the run (certifiedWalletBatchPlanFrom). What a batch's own lookups
// would have written (its receivers' rows, its wallets' seeded projections,
// its pending idempotency rows) is written for the applied members only.
//
// A span holds only batches that may join a run (no hold, delegated rule,
// reward payout, signed message or self-paying leg), with well-formed wallet
// ids, and no two sharing a key or tx hash.
class certifiedGroupBatchReads {
 public:
  certifiedGroupBatchReads(std::vector<const certifiedPreparedBatch*> members,
                           const certifiedOptionalTables& tables);

  static bool mayRead(const certifiedPreparedBatch& p);
  // Whether p may join a span of the members in `span`, and then notes it there.
  static bool joinSpan(const certifiedPreparedBatch& p, certifiedGroupRun& span);

  size_t size() const { return members_.size(); }
  std::vector<platform::db::Statement>& statements() { return statements_; }
  // rows[first + i] answers statements()[i].
  platform::Status read(const std::vector<platform::db::Rows>& rows, size_t first);

  // Member k's stored transfers, each matched against its item, in the order read.
  platform::Result<certifiedBatchExisting> existing(size_t k) const;
  // A key held by another payload: "ledger idempotency conflict".
  platform::Status idempotency(size_t k) const;
  // Member k's balance plan over the reads and the run, or its refusal.
  platform::Result<certifiedWalletBatchBalancePlan> evaluate(size_t k, const certifiedGroupRun& run) const;
  const std::pair<int64_t, std::string>& tip() const { return tip_; }
  // Member k is applied: its receivers exist and its wallets have projection
  // rows for the members after it; its pending idempotency rows are to be written.
  void applied(size_t k);
  std::vector<platform::db::Statement> writes() const;

 private:
  size_t add(platform::db::Statement st);
  bool exists(const std::string& wallet) const;

  std::vector<const certifiedPreparedBatch*> members_;
  std::vector<platform::db::Statement> statements_;
  std::vector<std::string> wallets_;  // distinct, ascending
  std::optional<size_t> circulation_, holds_;
  size_t locks_ = 0, keyLocks_ = 0, stored_ = 0, idempotency_ = 0, walletsAt_ = 0, projection_ = 0, ttx_ = 0,
         history_ = 0, totals_ = 0, height_ = 0;

  std::map<std::string, size_t> memberOfKey_;
  std::vector<std::vector<std::pair<std::string, SettlementResult>>> storedOf_;  // per member, in the order read
  std::map<std::string, std::string> payloadByKey_;
  std::set<std::string> existing_, created_, seeded_;
  std::vector<std::string> createdInOrder_, seededInOrder_;
  std::map<std::string, frame::BigInt> projectionOf_, held_, historyOf_;
  std::pair<frame::BigInt, frame::BigInt> totalsFigures_;
  std::set<std::string> ttxHashes_;
  std::pair<int64_t, std::string> tip_{1, ""};
  std::vector<std::string> pendingKeys_, pendingIntents_, pendingPayloads_;
};

}  // namespace meshd::ledger
