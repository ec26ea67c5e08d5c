/*
 * Stores the hash-linked entries of a chain in PostgreSQL and reads them back. The store's append
 * methods take the chain's advisory lock, read the head in the same transaction, insert each entry
 * with its sync event and commit it all together, so writers that share the lock cannot give one
 * revision twice. Drafts get their revision and previous hash from the head at append time, while
 * a ready-made entry must already fit it. Reads use a pooled connection without the lock, and one
 * scanner turns their rows into entries.
 */
#include "meshd/chain/store.h"

#include <fmt/format.h>

#include "meshd/chain/sync.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/text.h"
#include "platform/db/connection.h"

namespace meshd::chain {

namespace db = platform::db;
using platform::ErrorCode;
using platform::Result;
using platform::Status;

namespace {

// ON CONFLICT absorbs a repeated entry_hash alone, and RETURNING then yields no row; a clash on
// another unique index still raises an error. created_at is written as UTC time without a zone and
// effective_from as a time with one. The epoch that readers extract from either is the number of
// seconds sent, whatever time zone the session has.
constexpr std::string_view kInsertEntry =
    "INSERT INTO system_chain_entries (entry_id, chain_id, entry_type, revision, payload_json, payload_hash,"
    " prev_entry_hash, entry_hash, created_at, effective_from, signer_wallet_id, signature, status)"
    " VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7, $8, to_timestamp($9::bigint) AT TIME ZONE 'UTC',"
    " to_timestamp($10::bigint), $11, $12, $13)"
    " ON CONFLICT (entry_hash) DO NOTHING RETURNING entry_hash";

// The revision and hash of a chain's last entry. Revision 0 with an empty hash stands for an empty
// chain, so its first entry gets revision 1 and no previous hash.
struct chainHead {
  int64_t revision = 0;
  std::string hash;
};

// Call this only after the transaction has taken the chain's lock, or another append could move
// the head between this read and the insert. There is no status filter: an entry of any status can
// be the head.
Result<chainHead> readChainHead(const platform::Context& ctx, db::Tx& tx, const std::string& chainID) {
  auto rows = tx.query(ctx,
                       "SELECT revision, entry_hash FROM system_chain_entries WHERE chain_id = $1"
                       " ORDER BY revision DESC LIMIT 1",
                       {chainID});
  if (!rows) return platform::fail(std::move(rows.error()));
  chainHead head;
  if (rows->empty()) return head;
  auto rev = (*rows)[0].get<int64_t>(0);
  if (!rev) return platform::fail(std::move(rev.error()));
  auto hash = (*rows)[0].get<std::string>(1);
  if (!hash) return platform::fail(std::move(hash.error()));
  head.revision = *rev;
  head.hash = std::move(*hash);
  return head;
}

// One row that cannot be scanned fails the whole list, so a caller does not mistake a partial
// chain for a full one.
Result<std::vector<SystemChainEntry>> scanAll(const db::Rows& rows) {
  std::vector<SystemChainEntry> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const auto& row : rows) {
    auto e = scanSystemChainEntry(row);
    if (!e) return platform::fail(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

// The transaction and the connection it runs on, kept together.
struct openTx {
  // Declared before tx, and so destroyed after it: the transaction must not outlive the connection
  // it runs on.
  db::Conn conn;
  std::optional<db::Tx> tx;
};

// The connection is moved to its final place on the heap before the transaction begins on it, so
// handing the holder on moves neither of them.
Result<std::unique_ptr<openTx>> beginOn(db::Pool& pool, const platform::Context& ctx) {
  auto conn = pool.acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto holder = std::make_unique<openTx>();
  holder->conn = std::move(*conn);
  auto tx = holder->conn.begin(ctx);
  if (!tx) return platform::fail(std::move(tx.error()));
  holder->tx.emplace(std::move(*tx));
  return holder;
}

// The one chain id of a draft batch.
Result<std::string> draftsChainID(const std::vector<SystemChainEntryDraft>& drafts) {
  if (drafts.empty()) return platform::fail(ErrorCode::InvalidArgument, "system chain draft batch is empty");
  std::string chainID(frame::trimSpace(drafts.front().ChainID));
  if (chainID.empty()) {
    return platform::fail(ErrorCode::InvalidArgument, "system chain draft batch requires chain_id");
  }
  // Ids are compared without surrounding spaces: "c1" and " c1 " make one batch, "c1" and "c2" are
  // refused. The trimmed id is what the callers lock and read the head by.
  for (const auto& d : drafts) {
    if (frame::trimSpace(d.ChainID) != chainID) {
      return platform::fail(ErrorCode::InvalidArgument, "system chain draft batch must use one chain_id");
    }
  }
  return chainID;
}

}  // namespace

Json systemRepositoryInfo::toJSON() const {
  Json out = Json::record();
  out.set("type", Type);
  out.set("read_only", ReadOnly);
  if (EntryCount) out.set("entry_count", *EntryCount);
  return out;
}

// Starts at err itself and follows its causes. Code and text must match on the same error, and the
// text is the error's own rather than the combined message, so wrapping does not hide a governance
// error.
bool isGovernanceError(const platform::Error& err, std::string_view which) {
  for (const platform::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() == ErrorCode::AlreadyExists && e->own_message() == which) return true;
  }
  return false;
}

// SQLSTATE 23505 is PostgreSQL's unique violation, and the constraint name tells which rule was
// broken. The new error replaces err instead of wrapping it, so the SQLSTATE and constraint name
// are gone afterwards. The names must stay equal to those of the indexes in the database, or the
// raw error goes through.
platform::Error mapSystemChainConstraintError(platform::Error err) {
  if (err.sqlstate() != "23505") return err;
  const std::string& c = err.constraint();
  std::string_view msg;
  if (c == "ux_system_chain_governance_vote_open") {
    msg = kErrGovernanceVoteAlreadyExists;
  } else if (c == "ux_system_chain_governance_vote_cast") {
    msg = kErrGovernanceVoterAlreadyCast;
  } else if (c == "ux_system_chain_governance_vote_finalize" ||
             c == "ux_system_chain_governance_settings_application") {
    msg = kErrGovernanceVoteAlreadyFinalized;
  } else {
    return err;
  }
  return platform::Error(ErrorCode::AlreadyExists, std::string(msg));
}

// Reads columns by position, so a change to the order in kSystemChainEntryColumns needs the same
// change here. The previous hash, effective time, signer and signature may be null and then become
// empty optionals.
Result<SystemChainEntry> scanSystemChainEntry(const db::Row& row) {
  SystemChainEntry e;
  auto text = [&](int col, std::string& out) -> Status {
    auto v = row.get<std::string>(col);
    if (!v) return platform::fail(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  auto optText = [&](int col, std::optional<std::string>& out) -> Status {
    auto v = row.get<std::optional<std::string>>(col);
    if (!v) return platform::fail(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  std::string payloadText;
  if (auto st = text(0, e.EntryID); !st) return platform::fail(std::move(st.error()));
  if (auto st = text(1, e.ChainID); !st) return platform::fail(std::move(st.error()));
  if (auto st = text(2, e.EntryType); !st) return platform::fail(std::move(st.error()));
  auto rev = row.get<int64_t>(3);
  if (!rev) return platform::fail(std::move(rev.error()));
  e.Revision = *rev;
  if (auto st = text(4, payloadText); !st) return platform::fail(std::move(st.error()));
  if (auto st = text(5, e.PayloadHash); !st) return platform::fail(std::move(st.error()));
  if (auto st = optText(6, e.PrevEntryHash); !st) return platform::fail(std::move(st.error()));
  if (auto st = text(7, e.EntryHash); !st) return platform::fail(std::move(st.error()));
  auto created = row.get<int64_t>(8);
  if (!created) return platform::fail(std::move(created.error()));
  e.CreatedAt = *created;
  auto effective = row.get<std::optional<int64_t>>(9);
  if (!effective) return platform::fail(std::move(effective.error()));
  e.EffectiveFrom = *effective;
  if (auto st = optText(10, e.SignerWalletID); !st) return platform::fail(std::move(st.error()));
  if (auto st = optText(11, e.Signature); !st) return platform::fail(std::move(st.error()));
  if (auto st = text(12, e.Status); !st) return platform::fail(std::move(st.error()));
  // A stored row of an unknown kind is an error, not a skipped row, and through scanAll it fails
  // the list it belongs to.
  if (!isSystemChainEntryType(e.EntryType)) {
    return platform::fail(ErrorCode::Parse, unsupportedEntryTypeMessage(e.EntryType));
  }
  auto payload = decodeSystemChainPayload(payloadText);
  if (!payload) return platform::fail(std::move(payload.error()));
  e.Payload = std::move(*payload);
  return e;
}

// hashtextextended turns the chain id into a 64-bit lock key. The key depends on the exact text,
// so writers to one chain must pass the same spelling. Two ids that happened to hash alike would
// only wait for each other. Commit or rollback releases the lock; there is no unlock call.
Status lockSystemChainTx(const platform::Context& ctx, db::Tx& tx, std::string_view chainID) {
  auto r = tx.query(ctx, "SELECT pg_advisory_xact_lock(hashtextextended($1::text, 0))", {chainID});
  if (!r) return platform::fail(std::move(r.error()));
  return {};
}

Status refuseCastOfFinalizedVoteTx(const platform::Context& ctx, db::Tx& tx, const SystemChainEntry& entry) {
  if (entry.EntryType != "VOTE_CAST") return {};
  const Json* cast = entry.Payload.find("cast");
  const Json* voteID = cast ? cast->find("vote_id") : nullptr;
  // A cast without a textual cast.vote_id passes, as there is no vote to look up.
  if (!voteID || !voteID->is_string()) return {};
  // The same vote id text and statuses as the finalization's unique index.
  auto rows =
      tx.query(ctx,
               "SELECT 1 FROM system_chain_entries WHERE chain_id = $1 AND entry_type = 'VOTE_FINALIZED'"
               " AND status IN ('active', 'applied') AND payload_json ->> 'vote_id' = $2 LIMIT 1",
               {entry.ChainID, voteID->as_string()});
  if (!rows) return platform::fail(std::move(rows.error()));
  if (rows->empty()) return {};
  return platform::fail(ErrorCode::AlreadyExists, std::string(kErrGovernanceVoteAlreadyFinalized));
}

Result<bool> appendSystemChainEntryTx(const platform::Context& ctx, db::Tx& tx,
                                      const SystemChainEntry& entry) {
  // A null payload is stored as an empty object. The column is jsonb, which keeps neither key
  // order nor spacing, so the text read back need not equal the canonical text sent here.
  auto payload = frame::canonicalJSON(entry.Payload.is_null() ? Json::object() : entry.Payload);
  if (!payload) return platform::fail(std::move(payload.error()));
  auto rows = tx.query(ctx, kInsertEntry,
                       {entry.EntryID, entry.ChainID, entry.EntryType, entry.Revision, *payload,
                        entry.PayloadHash, entry.PrevEntryHash, entry.EntryHash, entry.CreatedAt,
                        entry.EffectiveFrom, entry.SignerWalletID, entry.Signature, entry.Status});
  // After a failed statement PostgreSQL refuses further work in the transaction, so a caller that
  // gets this error must give the transaction up.
  if (!rows) return platform::fail(mapSystemChainConstraintError(std::move(rows.error())));
  // No row came back, so the entry hash was already stored and nothing was written.
  if (rows->empty()) return false;
  auto hash = (*rows)[0].get<std::string>(0);
  if (!hash) return platform::fail(std::move(hash.error()));
  return *hash == entry.EntryHash;
}

// Looks by hash alone, across chains and statuses, unlike the list queries, which want an active
// or applied entry of one chain. An unknown hash gives an empty optional, not an error.
Result<std::optional<SystemChainEntry>> SQLSystemChainEntryStore::GetEntryByHash(const platform::Context& ctx,
                                                                                 std::string_view entryHash) {
  auto conn = pool_->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto rows = conn->query(
      ctx, fmt::format("SELECT {} FROM system_chain_entries WHERE entry_hash = $1", kSystemChainEntryColumns),
      {entryHash});
  if (!rows) return platform::fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<SystemChainEntry>();
  auto e = scanSystemChainEntry((*rows)[0]);
  if (!e) return platform::fail(std::move(e.error()));
  return std::optional<SystemChainEntry>(std::move(*e));
}

Result<std::vector<SystemChainEntry>> SQLSystemChainEntryStore::ListEntries(const platform::Context& ctx,
                                                                            const SystemChainQuery& query) {
  if (frame::trimSpace(query.ChainID).empty()) {
    return platform::fail(ErrorCode::InvalidArgument, "system chain query requires chain_id");
  }
  // Each placeholder takes its number from args.size() just after its value is added, so text and
  // arguments stay in step. With AtUnix set and two kinds, the time is $4 and the kinds are $5 and
  // $6; without AtUnix the kinds start at $4. Add a value before formatting its number.
  std::vector<db::Param> args = {query.ChainID, "active", "applied"};
  std::string where = "chain_id = $1 AND (status = $2 OR status = $3)";
  // An entry without an effective time passes at any AtUnix, and one effective exactly at AtUnix
  // is included.
  if (query.AtUnix > 0) {
    args.emplace_back(query.AtUnix);
    where += fmt::format(" AND (effective_from IS NULL OR effective_from <= to_timestamp(${}::bigint))",
                         args.size());
  }
  if (!query.EntryTypes.empty()) {
    std::string in;
    for (const auto& kind : query.EntryTypes) {
      // Kinds reach the SQL as parameters; this check makes an unknown kind an error where the
      // query would just find nothing.
      if (!isSystemChainEntryType(kind)) {
        return platform::fail(ErrorCode::InvalidArgument, unsupportedEntryTypeMessage(kind));
      }
      args.emplace_back(kind);
      if (!in.empty()) in += ", ";
      in += fmt::format("${}", args.size());
    }
    where += " AND entry_type IN (" + in + ")";
  }
  auto conn = pool_->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto rows = conn->query(
      ctx,
      fmt::format("SELECT {} FROM system_chain_entries WHERE {} ORDER BY revision ASC, entry_id ASC",
                  kSystemChainEntryColumns, where),
      args);
  if (!rows) return platform::fail(std::move(rows.error()));
  auto entries = scanAll(*rows);
  if (!entries) return platform::fail(std::move(entries.error()));
  // The order callers see is the one this sort leaves, not the query's, and GetLatestSnapshot
  // depends on it by taking the last element.
  sortSystemChainEntries(*entries);
  return entries;
}

// Loads the matching snapshots in full and keeps the last, so that status, time limit and order
// mean the same as in ListEntries. The cost grows with the number of snapshots on the chain.
Result<std::optional<SystemChainEntry>> SQLSystemChainEntryStore::GetLatestSnapshot(
    const platform::Context& ctx, std::string_view chainID, int64_t atUnix) {
  auto entries = ListEntries(ctx, SystemChainQuery{std::string(chainID), {"SETTINGS_SNAPSHOT"}, atUnix});
  if (!entries) return platform::fail(std::move(entries.error()));
  if (entries->empty()) return std::optional<SystemChainEntry>();
  return std::optional<SystemChainEntry>(entries->back());
}

Result<std::vector<SystemChainEntry>> SQLSystemChainEntryStore::ListGovernanceEntries(
    const platform::Context& ctx, std::string_view chainID, std::string_view voteID,
    const std::vector<SystemChainEntryType>& kinds) {
  if (frame::trimSpace(chainID).empty() || frame::trimSpace(voteID).empty()) {
    return platform::fail(ErrorCode::InvalidArgument, "governance entry query requires chain_id and vote_id");
  }
  // The first four arguments are fixed, so the kinds start at $5. The vote id has a different
  // place in different payloads: under "vote", under "cast" or at the top level. The query's
  // COALESCE takes the first of these that is present.
  std::vector<db::Param> args = {chainID, "active", "applied", voteID};
  std::string in;
  for (const auto& kind : kinds) {
    if (!isSystemChainEntryType(kind)) {
      return platform::fail(ErrorCode::InvalidArgument, unsupportedEntryTypeMessage(kind));
    }
    args.emplace_back(kind);
    if (!in.empty()) in += ", ";
    in += fmt::format("${}", args.size());
  }
  // No kinds means no entries here, whereas an empty list in ListEntries means every kind.
  // Returning now also avoids an empty IN (), which PostgreSQL rejects.
  if (kinds.empty()) return std::vector<SystemChainEntry>();
  auto conn = pool_->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto rows = conn->query(
      ctx,
      fmt::format(
          "SELECT {} FROM system_chain_entries WHERE chain_id = $1 AND (status = $2 OR status = $3)"
          " AND COALESCE(payload_json -> 'vote' ->> 'vote_id', payload_json -> 'cast' ->> 'vote_id',"
          " payload_json ->> 'vote_id') = $4 AND entry_type IN ({}) ORDER BY revision ASC, entry_id ASC",
          kSystemChainEntryColumns, in),
      args);
  if (!rows) return platform::fail(std::move(rows.error()));
  return scanAll(*rows);
}

// Counts entries of any status, and gives 1 for an empty chain. No lock is held, so the number is
// only a forecast: another append may take it first, and AppendEntry then answers with a conflict.
Result<int64_t> SQLSystemChainEntryStore::NextRevision(const platform::Context& ctx,
                                                       std::string_view chainID) {
  auto conn = pool_->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto rows = conn->query(
      ctx, "SELECT COALESCE(MAX(revision), 0) + 1 FROM system_chain_entries WHERE chain_id = $1", {chainID});
  if (!rows) return platform::fail(std::move(rows.error()));
  if (rows->size() != 1)
    return platform::fail(ErrorCode::Database, "system chain next revision returned no row");
  return (*rows)[0].get<int64_t>(0);
}

Result<bool> SQLSystemChainEntryStore::AppendEntry(const platform::Context& ctx,
                                                   const SystemChainEntry& entry) {
  auto open = beginOn(*pool_, ctx);
  if (!open) return platform::fail(std::move(open.error()));
  db::Tx& tx = *(*open)->tx;
  if (auto st = lockSystemChainTx(ctx, tx, entry.ChainID); !st) return platform::fail(std::move(st.error()));

  // This check must come before the head checks. Sending the entry at head revision 5 again would
  // otherwise fail, because the next revision has to be 6; here it gives false.
  auto stored = tx.query(ctx, "SELECT 1 FROM system_chain_entries WHERE entry_hash = $1", {entry.EntryHash});
  if (!stored) return platform::fail(std::move(stored.error()));
  if (!stored->empty()) {
    (void)tx.rollback(ctx);
    return false;
  }
  // A single append must extend the chain exactly at its head, as a batch does.
  auto head = readChainHead(ctx, tx, entry.ChainID);
  if (!head) return platform::fail(std::move(head.error()));
  // With the head at revision 7 only 8 fits, and both 7 and 9 are conflicts. On an empty chain
  // only 1 fits.
  if (entry.Revision != head->revision + 1) {
    return platform::fail(ErrorCode::Conflict,
                          fmt::format("system chain entry revision {} does not follow chain head revision {}",
                                      entry.Revision, head->revision));
  }
  // An absent previous hash counts as an empty one, which is also the head hash of an empty chain,
  // so a first entry may carry either.
  std::string prev = entry.PrevEntryHash.value_or("");
  if (prev != head->hash) {
    return platform::fail(ErrorCode::Conflict,
                          fmt::format("system chain entry prev_entry_hash does not link to chain head {}",
                                      head->hash.empty() ? std::string("(empty chain)") : head->hash));
  }

  if (auto st = refuseCastOfFinalizedVoteTx(ctx, tx, entry); !st)
    return platform::fail(std::move(st.error()));
  auto inserted = appendSystemChainEntryTx(ctx, tx, entry);
  if (!inserted) return platform::fail(std::move(inserted.error()));
  // The hash was absent a moment ago, so a writer without this chain's lock can have stored it
  // since. The answer is the same as for the earlier check.
  if (!*inserted) {
    (void)tx.rollback(ctx);
    return false;
  }
  // Written in the entry's transaction, so that neither the entry nor its event is ever committed
  // without the other.
  if (auto st = appendSystemChainSyncEventTx(ctx, tx, entry, signer_ ? &signer_ : nullptr); !st)
    return platform::fail(std::move(st.error()));
  // The wrapping sets this failure apart from the earlier ones, after which the caller can be sure
  // that nothing was committed.
  if (auto st = tx.commit(ctx); !st)
    return platform::fail(std::move(st.error()).wrap(std::string(kErrSystemChainAppendOutcomeUnknown)));
  return true;
}

namespace {

// The vote id expression here and in ListGovernanceEntries is the one
// system_chain_entries_governance_vote_idx indexes; keep them alike.
constexpr std::string_view kVoteCastMarkSQL =
    "SELECT count(*), COALESCE(MAX(revision), 0) FROM system_chain_entries WHERE chain_id = $1"
    " AND entry_type = 'VOTE_CAST' AND COALESCE(payload_json -> 'vote' ->> 'vote_id',"
    " payload_json -> 'cast' ->> 'vote_id', payload_json ->> 'vote_id') = $2";

// Q is a plain connection for VoteCastsMark and the append's transaction for the guard, so both
// marks come from the same SQL and can be compared. Casts of any status count. The aggregate gives
// one row even for a vote without casts, which yields the mark {0, 0}.
template <typename Q>
Result<SQLSystemChainEntryStore::VoteCastMark> readVoteCastMark(const platform::Context& ctx, Q& q,
                                                                std::string_view chainID,
                                                                std::string_view voteID) {
  auto rows = q.query(ctx, kVoteCastMarkSQL, {std::string(frame::trimSpace(chainID)), std::string(voteID)});
  if (!rows) return platform::fail(std::move(rows.error()));
  if (rows->size() != 1) return platform::fail(ErrorCode::Database, "vote cast mark returned no row");
  auto n = (*rows)[0].template get<int64_t>(0);
  if (!n) return platform::fail(std::move(n.error()));
  auto r = (*rows)[0].template get<int64_t>(1);
  if (!r) return platform::fail(std::move(r.error()));
  return SQLSystemChainEntryStore::VoteCastMark{*n, *r};
}

}  // namespace

// Take the mark before reading the casts to be tallied. A cast that lands in between then makes
// the append fail; a mark taken after the read could already include a cast the tally missed.
Result<SQLSystemChainEntryStore::VoteCastMark> SQLSystemChainEntryStore::VoteCastsMark(
    const platform::Context& ctx, std::string_view chainID, std::string_view voteID) {
  auto conn = pool_->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  return readVoteCastMark(ctx, *conn, chainID, voteID);
}

Result<std::vector<SystemChainEntry>> SQLSystemChainEntryStore::AppendDraftsAtVoteCasts(
    const platform::Context& ctx, const std::vector<SystemChainEntryDraft>& drafts, std::string_view voteID,
    const VoteCastMark& mark) {
  // front() must not be called on an empty batch. The empty id used instead is never queried,
  // because appendDrafts refuses such a batch before it runs the guard.
  const std::string chainID = drafts.empty() ? std::string() : std::string(frame::trimSpace(drafts.front().ChainID));
  return appendDrafts(ctx, drafts, [&](const platform::Context& c, db::Tx& tx) -> Status {
    auto now = readVoteCastMark(c, tx, chainID, voteID);
    if (!now) return platform::fail(std::move(now.error()));
    // With a mark of {3, 12}, a new cast at revision 14 gives {4, 14} and a conflict. An entry of
    // another kind at revision 13 leaves the mark equal, and the drafts simply follow it.
    if (!(*now == mark))
      return platform::fail(ErrorCode::Conflict, std::string(kErrGovernanceVoteCastsMoved));
    return {};
  });
}

Result<std::vector<SystemChainEntry>> SQLSystemChainEntryStore::AppendDrafts(
    const platform::Context& ctx, const std::vector<SystemChainEntryDraft>& drafts) {
  return appendDrafts(ctx, drafts, nullptr);
}

Result<std::vector<SystemChainEntry>> SQLSystemChainEntryStore::appendDrafts(
    const platform::Context& ctx, const std::vector<SystemChainEntryDraft>& drafts,
    const std::function<Status(const platform::Context&, db::Tx&)>& guard) {
  auto chainID = draftsChainID(drafts);
  if (!chainID) return platform::fail(std::move(chainID.error()));

  auto open = beginOn(*pool_, ctx);
  if (!open) return platform::fail(std::move(open.error()));
  db::Tx& tx = *(*open)->tx;
  if (auto st = lockSystemChainTx(ctx, tx, *chainID); !st) return platform::fail(std::move(st.error()));
  // Runs after the lock is taken and in the same transaction, so no other append under that lock
  // can change what the guard checked before the drafts are committed.
  if (guard) {
    if (auto st = guard(ctx, tx); !st) return platform::fail(std::move(st.error()));
  }
  auto out = appendDraftsTx(ctx, tx, *chainID, drafts);
  // The commit is reached only when every draft went in: a failure at the third of three drafts
  // stores none of them.
  if (!out) return out;
  if (auto st = tx.commit(ctx); !st)
    return platform::fail(std::move(st.error()).wrap(std::string(kErrSystemChainAppendOutcomeUnknown)));
  return out;
}

// Neither locks nor commits: the caller must hold the chain's lock already and commits afterwards.
// This lets the plain and the serializable append share one loop.
Result<std::vector<SystemChainEntry>> SQLSystemChainEntryStore::appendDraftsTx(
    const platform::Context& ctx, db::Tx& tx, const std::string& chainID,
    const std::vector<SystemChainEntryDraft>& drafts) {
  auto head = readChainHead(ctx, tx, chainID);
  if (!head) return platform::fail(std::move(head.error()));

  std::vector<SystemChainEntry> out;
  out.reserve(drafts.size());
  for (const auto& d : drafts) {
    std::optional<std::string> prev;
    // On an empty chain prev stays absent instead of becoming an empty string.
    if (!head->hash.empty()) prev = head->hash;
    auto e = BuildSystemChainEntry(d.ChainID, d.EntryType, head->revision + 1, d.Payload, prev, d.CreatedAt,
                                   d.EffectiveFrom, d.SignerWalletID, d.Signature, d.Status);
    if (!e) return platform::fail(std::move(e.error()));
    // The query sees the batch's own earlier inserts, so a cast placed after an active or applied
    // finalization of its vote in the same batch is refused as well.
    if (auto st = refuseCastOfFinalizedVoteTx(ctx, tx, *e); !st) return platform::fail(std::move(st.error()));
    auto inserted = appendSystemChainEntryTx(ctx, tx, *e);
    if (!inserted) return platform::fail(std::move(inserted.error()));
    // Unlike AppendEntry, which answers false, a batch treats a stored hash as a failure, since it
    // promises every draft as a new entry.
    if (!*inserted) {
      return platform::fail(ErrorCode::AlreadyExists,
                            fmt::format("system chain entry {} already exists", e->EntryHash));
    }
    if (auto st = appendSystemChainSyncEventTx(ctx, tx, *e, signer_ ? &signer_ : nullptr); !st)
      return platform::fail(std::move(st.error()));
    // The head advances in memory without another read: from revision 41, three drafts become 42,
    // 43 and 44, each linked to the one before. Both values are copied before e is moved into the
    // result.
    head->revision = e->Revision;
    head->hash = e->EntryHash;
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::vector<SystemChainEntry>> SQLSystemChainEntryStore::AppendBuiltDraftsSerializable(
    const platform::Context& ctx, std::string_view chainIDText, const DraftBuilder& build) {
  const std::string chainID(frame::trimSpace(chainIDText));
  if (chainID.empty()) {
    return platform::fail(ErrorCode::InvalidArgument, "system chain draft batch requires chain_id");
  }
  // One connection serves the lock, every attempt and the unlock, because a session advisory lock
  // can only be released by the session that took it.
  auto conn = pool_->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  // Held for the session, so that each attempt's snapshot is taken once the
  // appends before it have committed; the transaction's own lock of the same
  // key is then granted at once.
  if (auto locked = conn->query(ctx, "SELECT pg_advisory_lock(hashtextextended($1::text, 0))", {chainID});
      !locked) {
    // Whether the server granted it is unknown: the session is not pooled again.
    conn->impl().mark_broken();
    return platform::fail(std::move(locked.error()));
  }
  auto attempt = [&]() -> Result<std::vector<SystemChainEntry>> {
    auto tx = conn->begin(ctx, db::TxOptions{.isolation = db::IsolationLevel::Serializable});
    if (!tx) return platform::fail(std::move(tx.error()));
    if (auto st = lockSystemChainTx(ctx, *tx, chainID); !st) return platform::fail(std::move(st.error()));
    // Each attempt calls build again, since its reads must come from the new snapshot. What build
    // writes through the transaction vanishes with a failed attempt; anything it does elsewhere
    // would be repeated.
    auto drafts = build(ctx, *tx);
    if (!drafts) return platform::fail(std::move(drafts.error()));
    // The drafts must belong to the chain whose lock is held, or they would be appended to another
    // chain without its lock. An empty batch is refused too, and build's own writes are then not
    // committed.
    if (auto id = draftsChainID(*drafts); !id) return platform::fail(std::move(id.error()));
    else if (*id != chainID)
      return platform::fail(ErrorCode::InvalidArgument, "system chain draft batch must use one chain_id");
    auto out = appendDraftsTx(ctx, *tx, chainID, *drafts);
    if (!out) return out;
    if (auto st = tx->commit(ctx); !st)
      return platform::fail(std::move(st.error()).wrap(std::string(kErrSystemChainAppendOutcomeUnknown)));
    return out;
  };
  constexpr int kAttempts = 3;
  Result<std::vector<SystemChainEntry>> out = attempt();
  // n counts the attempts already made, so the loop ends after the third, or at once on an error
  // that is not retryable. The transaction is local to the lambda and is gone before the next
  // attempt begins on the same connection.
  for (int n = 1; !out && n < kAttempts && db::is_retryable(out.error()); ++n) out = attempt();
  // A session lock left on a pooled connection would stop every later append:
  // a connection that cannot give it back is not pooled again.
  auto unlocked = conn->query(ctx.shared().with_timeout(std::chrono::seconds(5)),
                              "SELECT pg_advisory_unlock(hashtextextended($1::text, 0))", {chainID});
  // PostgreSQL answers false when the session did not hold the lock. A failed query, an empty
  // result and an unreadable value count as not released too.
  const bool released = unlocked && !unlocked->empty() && (*unlocked)[0].get<bool>(0).value_or(false);
  if (!released) conn->impl().mark_broken();
  // A failed unlock does not change the answer, because the outcome of the append was settled
  // before it.
  return out;
}

}  // namespace meshd::chain
