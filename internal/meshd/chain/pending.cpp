/*
 * Keeps system chain entries that came ahead of their predecessor as rows of
 * system_chain_pending_entries. One function inserts a row within an age and a count limit. The
 * other is given an entry that is now stored, deletes its own row and the rows at the next
 * revision, and decodes the latter again before returning them. Both work in the caller's
 * transaction, so a rollback undoes their changes.
 */
#include "meshd/chain/pending.h"

#include <algorithm>
#include <tuple>

#include "meshd/chain/sync.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/text.h"
#include "platform/json/reader.h"
#include "platform/log/log.h"

namespace meshd::chain {

namespace db = platform::db;
using platform::Result;

Result<bool> parkSystemChainEntryTx(const platform::Context& ctx, db::Tx& tx, const SystemChainEntry& entry,
                                    std::string_view eventID) {
  // Expiry runs before the count so that stale rows take up no room: one received more than 86400
  // seconds ago is gone by then.
  auto expired = tx.exec(ctx,
                         "DELETE FROM system_chain_pending_entries"
                         " WHERE received_at < now() - $1::bigint * interval '1 second'",
                         {kSystemChainPendingMaxAgeSeconds});
  if (!expired) return platform::fail(expired.error().wrap("expire pending system chain entries"));
  if (*expired > 0) {
    platform::log::warn("system chain pending entries expired before their predecessor arrived",
                        {{"count", *expired}});
  }
  // An aggregate without GROUP BY returns one row even for an empty table, so row 0 can be read
  // below.
  auto held = tx.query(ctx,
                       "SELECT count(*), count(*) FILTER (WHERE entry_hash = $1)"
                       " FROM system_chain_pending_entries",
                       {entry.EntryHash});
  if (!held) return platform::fail(held.error().wrap("count pending system chain entries"));
  auto total = (*held)[0].get<int64_t>(0);
  auto mine = (*held)[0].get<int64_t>(1);
  if (!total) return platform::fail(std::move(total.error()));
  if (!mine) return platform::fail(std::move(mine.error()));
  // Tested ahead of the limit: with 10000 rows held, an entry already among them still gets true.
  if (*mine > 0) return true;
  if (*total >= kSystemChainPendingMaxEntries) return false;

  auto text = frame::canonicalJSON(systemChainSyncEntryJSON(entry));
  if (!text) return platform::fail(text.error().wrap("encode pending system chain entry"));
  auto inserted = tx.exec(ctx,
                          "INSERT INTO system_chain_pending_entries"
                          " (entry_hash, chain_id, revision, prev_entry_hash, event_id, entry_json)"
                          " VALUES ($1, $2, $3, $4, $5, $6::jsonb)",
                          {entry.EntryHash, entry.ChainID, entry.Revision, entry.PrevEntryHash.value_or(""),
                           std::string(frame::trimSpace(eventID)), *text});
  if (!inserted) return platform::fail(inserted.error().wrap("keep pending system chain entry"));
  return true;
}

Result<std::vector<pendingSystemChainEntry>> takePendingSuccessorsTx(const platform::Context& ctx, db::Tx& tx,
                                                                     const SystemChainEntry& stored) {
  // Reads and removes in one statement. For a stored revision 7 it takes that entry's row and the
  // chain's rows at revision 8, whatever previous hash they name.
  auto rows = tx.query(ctx,
                       "DELETE FROM system_chain_pending_entries WHERE entry_hash = $1"
                       " OR (chain_id = $2 AND revision = $3)"
                       " RETURNING entry_hash, event_id, entry_json::text,"
                       " floor(extract(epoch FROM received_at) * 1000000)::bigint",
                       {stored.EntryHash, stored.ChainID, stored.Revision + 1});
  if (!rows) return platform::fail(rows.error().wrap("take pending system chain entries"));

  struct waiting {
    int64_t receivedMicros;
    std::string hash;
    std::string eventID;
    std::string entryText;
  };
  std::vector<waiting> found;
  for (auto row : *rows) {
    auto at = row.get<int64_t>(3);
    if (!at) return platform::fail(std::move(at.error()));
    std::string hash(row.text(0));
    if (hash == stored.EntryHash) continue;  // its own copy, now stored
    found.push_back({*at, std::move(hash), std::string(row.text(1)), std::string(row.text(2))});
  }
  // RETURNING promises no order, so arrival order is rebuilt here; the hash settles ties within a
  // microsecond.
  std::sort(found.begin(), found.end(), [](const waiting& a, const waiting& b) {
    return std::tie(a.receivedMicros, a.hash) < std::tie(b.receivedMicros, b.hash);
  });

  std::vector<pendingSystemChainEntry> out;
  for (auto& w : found) {
    // Only logs, since the DELETE has already removed the row; the loop then goes on with the
    // others.
    auto drop = [&](const std::string& why) {
      platform::log::warn("pending system chain entry dropped", {{"entry_hash", w.hash}, {"error", why}});
    };
    auto carried = platform::json::parse(w.entryText);
    if (!carried) {
      drop(carried.error().message());
      continue;
    }
    replication::relaySyncEvent event;
    event.EventID = w.eventID;
    event.EventType = kSystemChainEventType;
    event.EntityType = kSystemChainEntityType;
    event.EntityID = w.hash;
    event.Payload = Json::obj({{"entry", std::move(*carried)}});
    auto entry = decodeSystemChainSyncEntry(event);
    if (!entry) {
      drop(entry.error().message());
      continue;
    }
    // The query matched columns, but this entry comes from the JSON: a row at revision 8 whose
    // JSON decodes to 9 is dropped. The previous hash is not compared, so the caller must tell
    // linked entries from rivals.
    if (entry->ChainID != stored.ChainID || entry->Revision != stored.Revision + 1) {
      drop("the kept entry is not the one its row names");
      continue;
    }
    out.push_back({std::move(w.eventID), std::move(*entry)});
  }
  return out;
}

}  // namespace meshd::chain
