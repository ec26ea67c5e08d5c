// Checksum domains and the per-table checksum queries by which relays compare
// their replicated data. Two relays hold the same data in a domain when they
// report the same row count and hash for it, so every row text, separator,
// order and hash below is shared by all relays and must not change.
//
// A table checksum is (row count, hash text): the MD5 hex that the table's
// query gives, "missing" (count 0) for a bad name or a table this node does
// not have (yet: the ZK, service and market tables arrive with their areas),
// or "error:<id>" (count 0) when the query fails.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/crypto/sha256_stream.h"
#include "platform/json/value.h"

namespace meshd::replication {

// Domain name -> its tables, the 18 domains.
using relayChecksumDomainTable = std::map<std::string, std::vector<std::string>, std::less<>>;
relayChecksumDomainTable relayChecksumDomains();

// The requested names that are domains of the table, sorted bytewise; every
// domain when none is requested.
std::vector<std::string> relayChecksumDomainNames(const relayChecksumDomainTable& domains,
                                                  const std::vector<std::string>& requested);

// The domains a request names: the first present of "domains" and "domain", a
// list (each item) or a single value, split at commas and trimmed; blank,
// repeated and unknown names dropped; sorted bytewise.
std::vector<std::string> relayChecksumDomainsFromPayload(const platform::json::Json& payload);

// The table-specific query (one row: count, MD5 hex) of the ten tables that
// have one; nothing for any other table.
std::optional<std::string> relayFastChecksumQuery(std::string_view table);

// The hash that ignores row order: per row the MD5 of the jsonb array of the
// column expressions (joined with ", "), the two halves XOR-ed over all rows as
// signed 64-bit integers, and MD5 of "count:A:B".
std::string relayOrderIndependentChecksumQuery(std::string_view table, std::string_view columns);

// The column list of the generic query of a table; "*" for a table without one.
std::string relayChecksumTableProjection(std::string_view table);

// The rows of a table the generic query leaves out, as a condition on the
// rows it keeps (empty: every row): rows that are this node's own and not
// replicated.
std::string relayChecksumTableFilter(std::string_view table);

// The generic query: each row of the projection as the text of its JSON
// object, sorted bytewise, joined with "\n", MD5 hex.
std::string relayGenericChecksumQuery(std::string_view table);

// The ordered hash's rows as one query of one text column, in hash order, for
// hashing as they stream out (the generic form for tables without a query of
// their own); nothing for the two order-independent tables.
std::optional<std::string> relayStreamedChecksumQuery(std::string_view table);

struct relayChecksum {
  int64_t rowCount = 0;
  std::string hash;
  // The rows this computation read (no part of the checksum): the rows above
  // the kept state for ledger_certificates, the rows written since for
  // ledger_applied_txs and ttx, else every row.
  int64_t rowsRead = 0;
};

// The hash state of ledger_certificates after its rows up to a height, kept
// by the App's replication state so that the next checksum reads only the
// rows above it. Guarded by mu.
struct relayChecksumPrefix {
  std::mutex mu;
  bool valid = false;
  int64_t height = 0;
  int64_t count = 0;
  bool any = false;    // a row text has been hashed
  int64_t rewrites = 0;  // the table's rewrite count when kept
  // The hashed rows hold every height from lowest to contiguousTo (none when
  // contiguousTo < lowest); a row that arrives late can only lie outside,
  // so only heights outside are counted again. gap: a height after
  // contiguousTo was missing, so the range grows no more.
  int64_t lowest = 1;
  int64_t contiguousTo = 0;
  bool gap = false;
  platform::crypto::Md5Stream md5;
};

// The row texts of ledger_applied_txs by tx hash, as last read, kept by the
// App's replication state so that the next checksum rereads only the rows
// written since: every row numbered up to settledSeq had ended its
// transaction when it was read. Dropped when rows were removed, and not kept
// for a table of more than maxRows rows: its rows are not gathered at all
// then (the table is hashed as it streams) until rows are removed. Guarded by
// mu.
inline constexpr size_t kRelayAppliedTxsKeptRows = 500000;
struct relayAppliedTxsKept {
  std::mutex mu;
  bool valid = false;
  int64_t settledSeq = 0;
  int64_t removals = 0;
  std::map<std::string, std::optional<std::string>, std::less<>> rows;  // a null text is counted, not hashed
  bool streamed = false;  // more rows than are kept, at the removal count removals
  size_t maxRows = kRelayAppliedTxsKeptRows;
};

// Row texts kept back to back in blocks of a fixed size, so that a text once
// stored never moves and storage never doubles as it grows; a text longer than
// a block has a block of its own.
class relayKeptTexts {
 public:
  struct Place {
    uint32_t block = 0, at = 0, size = 0;
  };
  static constexpr size_t kBlockBytes = size_t{1} << 20;
  Place add(std::string_view text);
  std::string_view text(const Place& place) const {
    return std::string_view(blocks_[place.block]).substr(place.at, place.size);
  }
  size_t storedBytes() const { return stored_; }
  void clear();

 private:
  std::vector<std::string> blocks_;
  size_t stored_ = 0;
};

// The rows of ttx, each its row text (which begins with the tx hash in hex
// and a tab, so the texts sort as their hashes do) and created_at, as last
// read, kept by the App's replication state so that the next checksum rereads
// only the rows written since (as for ledger_applied_txs) and hashes the rows
// under the cut-off in memory; the last hash is kept with its cut-off, so a
// refresh that finds nothing new and no row crossing the cut-off hashes
// nothing. A row costs its text and 24 bytes; the text of a row read again
// unchanged is not stored again, and the texts are stored anew once those of
// amended rows outweigh half the live ones. Dropped when rows were removed,
// and not kept for a table of more than maxRows rows or maxBytes of row text
// (the server hashes it then). Guarded by mu.
inline constexpr size_t kRelayTtxKeptRows = 2000000;
inline constexpr size_t kRelayTtxKeptBytes = size_t{256} << 20;
struct relayTtxKept {
  struct Row {
    relayKeptTexts::Place text;
    int64_t createdAt = 0;
  };
  std::mutex mu;
  bool valid = false;
  int64_t settledSeq = 0;
  int64_t removals = 0;
  relayKeptTexts texts;
  size_t liveBytes = 0;       // the texts of rows
  std::vector<Row> rows;      // sorted by text
  bool serverHashed = false;  // too many rows or bytes, or a row without a text: until rows are removed
  bool hashed = false;        // hashedCutOff, hashedCount and hash hold the last result
  int64_t hashedCutOff = 0;
  int64_t hashedCount = 0;
  std::string hash;
  size_t maxRows = kRelayTtxKeptRows;
  size_t maxBytes = kRelayTtxKeptBytes;
};

// How the ordered hashes are computed: streamed rows hashed here, or the one
// aggregate statement that joins and hashes them in the server. Both give
// the same (count, hash); the aggregate is the reference for tests.
enum class relayChecksumForm { Streamed, Aggregated };

// The checksum of one table on the hot pool; streamed, the three ledger
// tables continue from the App's kept state.
relayChecksum relayTableChecksum(frame::App& app, const platform::Context& ctx, std::string_view table,
                                 relayChecksumForm form = relayChecksumForm::Streamed);

// The domain checksum of its tables: lines "table:count:hash" sorted bytewise,
// joined with "\n", SHA-256 hex; the count is the sum of the tables' counts.
relayChecksum relayDomainChecksum(frame::App& app, const platform::Context& ctx,
                                  const std::vector<std::string>& tables);

}  // namespace meshd::replication
