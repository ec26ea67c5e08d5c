// The stores through which every area reads and appends system-chain entries,
// and their PostgreSQL implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/chain/entry.h"
#include "meshd/chain/entry_writer.h"
#include "platform/context.h"
#include "platform/db/pool.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::chain {

struct SystemChainQuery {
  std::string ChainID;
  std::vector<SystemChainEntryType> EntryTypes;  // empty = every kind
  int64_t AtUnix = 0;                            // above 0: leave out entries effective later
};

struct systemRepositoryInfo {
  std::string Type;  // "bootstrap", "sql" or "unknown"
  bool ReadOnly = true;
  std::optional<int64_t> EntryCount;

  // {"type", "read_only", "entry_count" (left out when absent)}.
  Json toJSON() const;
};

class SystemChainEntryStore {
 public:
  virtual ~SystemChainEntryStore() = default;
  virtual platform::Result<std::optional<SystemChainEntry>> GetEntryByHash(const platform::Context& ctx,
                                                                           std::string_view entryHash) = 0;
  virtual platform::Result<std::optional<SystemChainEntry>> GetLatestSnapshot(const platform::Context& ctx,
                                                                              std::string_view chainID,
                                                                              int64_t atUnix) = 0;
  virtual platform::Result<std::vector<SystemChainEntry>> ListEntries(const platform::Context& ctx,
                                                                      const SystemChainQuery& query) = 0;
  // A store that can describe itself; nothing when it cannot.
  virtual std::optional<systemRepositoryInfo> RepositoryInfo() const { return std::nullopt; }
};

class SystemChainEntryAppendStore : public SystemChainEntryStore {
 public:
  // True when the entry was new; an entry hash already stored gives false.
  virtual platform::Result<bool> AppendEntry(const platform::Context& ctx, const SystemChainEntry& entry) = 0;
  virtual platform::Result<int64_t> NextRevision(const platform::Context& ctx, std::string_view chainID) = 0;
};

class SystemChainDraftAppendStore : public SystemChainEntryAppendStore {
 public:
  virtual platform::Result<std::vector<SystemChainEntry>> AppendDrafts(
      const platform::Context& ctx, const std::vector<SystemChainEntryDraft>& drafts) = 0;
};

// Offered by stores that can list one governance vote's entries themselves.
class governanceScopedEntryStore {
 public:
  virtual ~governanceScopedEntryStore() = default;
  virtual platform::Result<std::vector<SystemChainEntry>> ListGovernanceEntries(
      const platform::Context& ctx, std::string_view chainID, std::string_view voteID,
      const std::vector<SystemChainEntryType>& kinds) = 0;
};

// The governance errors that the store makes of the four governance indexes.
inline constexpr std::string_view kErrGovernanceVoteAlreadyExists = "governance vote already exists";
inline constexpr std::string_view kErrGovernanceVoterAlreadyCast =
    "governance voter already cast in this group";
inline constexpr std::string_view kErrGovernanceVoteAlreadyFinalized = "governance vote already finalized";
inline constexpr std::string_view kErrGovernanceVoteCastsMoved = "governance vote casts moved";
// A local append whose commit failed: it may have been stored all the same.
inline constexpr std::string_view kErrSystemChainAppendOutcomeUnknown = "system chain append outcome unknown";
// Whether err (or any error it wraps) is that governance error.
bool isGovernanceError(const platform::Error& err, std::string_view which);
// The governance error for a unique violation of one of the four indexes;
// every other error unchanged.
platform::Error mapSystemChainConstraintError(platform::Error err);

class SQLSystemChainEntryStore final : public SystemChainDraftAppendStore, public governanceScopedEntryStore {
 public:
  explicit SQLSystemChainEntryStore(platform::db::Pool& pool) : pool_(&pool) {}

  platform::Result<std::optional<SystemChainEntry>> GetEntryByHash(const platform::Context& ctx,
                                                                   std::string_view entryHash) override;
  platform::Result<std::optional<SystemChainEntry>> GetLatestSnapshot(const platform::Context& ctx,
                                                                      std::string_view chainID,
                                                                      int64_t atUnix) override;
  platform::Result<std::vector<SystemChainEntry>> ListEntries(const platform::Context& ctx,
                                                              const SystemChainQuery& query) override;
  platform::Result<std::vector<SystemChainEntry>> ListGovernanceEntries(
      const platform::Context& ctx, std::string_view chainID, std::string_view voteID,
      const std::vector<SystemChainEntryType>& kinds) override;
  platform::Result<int64_t> NextRevision(const platform::Context& ctx, std::string_view chainID) override;
  // Under the chain's lock: an entry already stored gives false; otherwise its
  // revision must follow the chain's head and its previous hash must be the
  // head's hash, else it fails without writing. A cast of a vote that is
  // already finalized is refused ("governance vote already finalized"), as in
  // AppendDrafts: a cast stored after the finalization would never be counted.
  // A failed commit is wrapped as "system chain append outcome unknown".
  platform::Result<bool> AppendEntry(const platform::Context& ctx, const SystemChainEntry& entry) override;
  platform::Result<std::vector<SystemChainEntry>> AppendDrafts(
      const platform::Context& ctx, const std::vector<SystemChainEntryDraft>& drafts) override;
  // Where one vote's casts stand: how many there are and the highest revision.
  struct VoteCastMark {
    int64_t count = 0;
    int64_t lastRevision = 0;
    bool operator==(const VoteCastMark&) const = default;
  };
  platform::Result<VoteCastMark> VoteCastsMark(const platform::Context& ctx, std::string_view chainID,
                                               std::string_view voteID);
  // AppendDrafts, refused with "governance vote casts moved" when, under the
  // chain's lock, the vote's casts no longer stand at the mark: a tally made
  // from the casts read at the mark would leave a newer cast out.
  platform::Result<std::vector<SystemChainEntry>> AppendDraftsAtVoteCasts(
      const platform::Context& ctx, const std::vector<SystemChainEntryDraft>& drafts, std::string_view voteID,
      const VoteCastMark& mark);
  // The drafts that build makes inside one serializable transaction, appended
  // there as AppendDrafts appends them. build runs first and may write too (a
  // vote open places its deposit's hold, so that the hold and the vote commit
  // together or not at all). The chain's lock is held for the session from
  // before the transaction, so its snapshot holds every earlier append; a lost
  // race is tried again, build with it (three attempts in all).
  using DraftBuilder = std::function<platform::Result<std::vector<SystemChainEntryDraft>>(
      const platform::Context&, platform::db::Tx&)>;
  platform::Result<std::vector<SystemChainEntry>> AppendBuiltDraftsSerializable(const platform::Context& ctx,
                                                                                std::string_view chainID,
                                                                                const DraftBuilder& build);
  std::optional<systemRepositoryInfo> RepositoryInfo() const override {
    return systemRepositoryInfo{"sql", false, std::nullopt};
  }

  platform::db::Pool& pool() const { return *pool_; }
  // Signs the replication event of every entry this store appends as its
  // writer; without one the events carry no writer and peers refuse them.
  void setEntryWriterSigner(EntryWriterSigner signer) { signer_ = std::move(signer); }

 private:
  platform::Result<std::vector<SystemChainEntry>> appendDrafts(
      const platform::Context& ctx, const std::vector<SystemChainEntryDraft>& drafts,
      const std::function<platform::Status(const platform::Context&, platform::db::Tx&)>& guard);

  platform::Result<std::vector<SystemChainEntry>> appendDraftsTx(
      const platform::Context& ctx, platform::db::Tx& tx, const std::string& chainID,
      const std::vector<SystemChainEntryDraft>& drafts);

  platform::db::Pool* pool_;
  EntryWriterSigner signer_;
};

// Inside the caller's transaction (which holds the chain's lock): refuses a
// VOTE_CAST entry whose vote already has a VOTE_FINALIZED on the chain with
// "governance vote already finalized"; any other entry passes. Local appends
// run it; a received entry does not, since the chain it extends is the origin's
// and leaving one out would stop every entry after it.
platform::Status refuseCastOfFinalizedVoteTx(const platform::Context& ctx, platform::db::Tx& tx,
                                             const SystemChainEntry& entry);

// The insert of one sealed entry in the caller's transaction, without events:
// true when inserted, false when its entry hash is already stored; a unique
// violation of a governance index becomes the governance error.
platform::Result<bool> appendSystemChainEntryTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                const SystemChainEntry& entry);

// The thirteen entry columns in row order, as every reader selects them (times
// as Unix seconds).
inline constexpr std::string_view kSystemChainEntryColumns =
    "entry_id, chain_id, entry_type, revision, payload_json::text, payload_hash, prev_entry_hash, entry_hash,"
    " floor(extract(epoch FROM created_at))::bigint, floor(extract(epoch FROM effective_from))::bigint,"
    " signer_wallet_id, signature, status";
// One row of those columns; the kind must be one of the 22, the payload valid JSON.
platform::Result<SystemChainEntry> scanSystemChainEntry(const platform::db::Row& row);

// Takes the chain's transaction-scoped lock.
platform::Status lockSystemChainTx(const platform::Context& ctx, platform::db::Tx& tx,
                                   std::string_view chainID);

}  // namespace meshd::chain
