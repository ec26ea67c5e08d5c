/*
 * Serves four reads of the zk_active_blocks table: a paged id list with a cleanup verdict, the
 * full list, per-coupon totals and a paid or unpaid check for given ids. The handlers check that
 * the read database is ready, read under a deadline through the hot pool and turn a failed read
 * into a 503. The id list takes the most care over cost: it batches its statements with those of
 * the verdict and writes ids from the rows straight into a reused buffer. Those buffers live in
 * the app's zk state behind a mutex and are the one thing requests share here. The other three
 * reads treat a missing table as no rows, while the id list reports it.
 */
#include "meshd/zk/routes/active_block_reads.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "meshd/explorer/explorer.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/zk/routes/cleanup_safety.h"
#include "meshd/zk/routes/coupons.h"
#include "meshd/zk/sql_text.h"
#include "meshd/zk/routes/state.h"
#include "platform/db/param.h"
#include "platform/db/pipeline.h"
#include "platform/json/writer.h"

namespace meshd::zk {

namespace {

namespace chr = std::chrono;
namespace db = platform::db;

// Time limits for the database work of one request. The full list and the statistics share
// kActiveListDeadline.
constexpr auto kActiveIDsDeadline = chr::milliseconds(5000);
constexpr auto kActiveListDeadline = chr::milliseconds(2500);
constexpr auto kPaymentStatusDeadline = chr::milliseconds(5000);
constexpr std::string_view kMissingTableMessage = "zk_active_blocks is unavailable";

// The block id form: 16 digits of 0-9 and a-f.
constexpr std::array<bool, 256> kBlockIDDigit = [] {
  // Indexed by byte value, so a check is one lookup per character. Characters go through unsigned
  // char because a plain char above 127 may be negative and would index before the array.
  std::array<bool, 256> t{};
  for (char c : std::string_view("0123456789abcdef")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Accepts lower case only, so callers lower and trim their text first. The length test comes
// first; after it the loop looks at all 16 characters and collects the result in ok instead of
// leaving early.
bool isZKBlockID(std::string_view id) {
  if (id.size() != 16) return false;
  bool ok = true;
  for (char c : id) ok &= kBlockIDDigit[static_cast<unsigned char>(c)];
  return ok;
}

// 42P01 is PostgreSQL's undefined_table, raised while zk_active_blocks has not been created.
bool missingTable(const platform::Error& e) {
  return e.sqlstate() == "42P01";
}

// Answers 503 with the caller's code. A missing table gets one fixed text instead of the
// database's own message, which names the relation and varies with the server's language.
void writeActiveReadFailure(platform::http::ResponseWriter& w, std::string_view code,
                            const platform::Error& e, frame::Instant start) {
  const std::string message = missingTable(e) ? std::string(kMissingTableMessage) : e.message();
  frame::writeJSON(
      w, 503, Json::obj({{"error", Json::obj({{"code", std::string(code)}, {"message", message}})}}), start);
}

// block_id, zk_id, signed_at, expires_at, balance, coupon_expires_at, coupon_created_at, updated_at.
const std::string& activeRowColumns() {
  // Built once, on first use. The order is a contract with activeRowObject, which reads columns 0
  // to 7 by position, and zkActiveBlocks adds its own column as number 8. Move or insert a column
  // here and both must follow.
  static const std::string cols =
      fmt::format("block_id, COALESCE(zk_id, ''), {}, {}, COALESCE(balance::text, '0'), {}, {}, {}",
                  sqlUTCText("signed_at"), sqlUTCText("expires_at"), sqlUTCText("coupon_expires_at"),
                  sqlUTCText("coupon_created_at"), sqlUTCText("updated_at"));
  return cols;
}

// Expects a row selected with activeRowColumns; further columns after the eighth are ignored.
Json activeRowObject(const db::Row& r) {
  return explorer::explorerPublicActiveBlockRow(r.text(0), r.text(1), r.text(2), r.text(3), r.text(4),
                                                r.text(5), r.text(6), r.text(7));
}

int64_t envIntKey(const char* key, int64_t def) {
  return frame::envInt(key, def);
}

}  // namespace

// Anything that is not a positive number falls back to the default, and the result is then held
// between 1 and the maximum. With no overrides, "abc" and "-5" give 50000, and "250000" gives
// 100000.
int64_t zkActiveIDsLimit(std::string_view requested) {
  int64_t limit = 0;
  // Parsed as a big integer so that a text of thirty digits saturates at INT64_MAX before the cast
  // instead of overflowing; the maximum below then cuts it down.
  if (auto v = frame::parseBigInt(frame::trimSpace(requested)); v && *v > 0)
    limit = *v > frame::BigInt(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(*v);
  if (limit <= 0) limit = envIntKey("RELAY_ZK_ACTIVE_IDS_DEFAULT_LIMIT", 50000);
  int64_t maxLimit = envIntKey("RELAY_ZK_ACTIVE_IDS_MAX_LIMIT", 100000);
  // A configured maximum under 1000 is not honoured but replaced: 500 becomes 100000, not 1000.
  if (maxLimit < 1000) maxLimit = 100000;
  // The lower bound catches a default configured as zero or negative, since the statement needs at
  // least one row per page.
  return std::max<int64_t>(std::min(limit, maxLimit), 1);
}

namespace {

// Keyset paging on the primary key: no offsets, at most limit + 1 rows.
db::Statement activeIDsStatement(std::string_view cursor, int64_t limit) {
  // The extra row is never sent; it only shows that another page exists. With a limit of 2 and
  // three rows left, two ids go out and the third sets HasMore.
  if (cursor.empty())
    return {"SELECT block_id FROM zk_active_blocks ORDER BY block_id LIMIT $1", {limit + 1}};
  // The comparison is strict, so the last id sent can serve as the next cursor without being
  // repeated.
  return {"SELECT block_id FROM zk_active_blocks WHERE block_id > $1 ORDER BY block_id LIMIT $2",
          {std::string(cursor), limit + 1}};
}

// Reads one page on a connection of its own. Only a failed acquire is wrapped with a label; a
// query error is returned as it came, and writeActiveReadFailure later looks at its SQLSTATE.
platform::Result<db::Rows> readActiveIDRows(frame::App& app, const platform::Context& ctx,
                                            std::string_view cursor, int64_t limit) {
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("zk active block ids"));
  const db::Statement st = activeIDsStatement(cursor, limit);
  return conn->query(ctx, st.sql, st.params);
}

// What a page turned out to hold. NextCursor is the last id written, also on the final page, so
// HasMore and not an empty cursor tells a client to stop; it is empty only when no id was written.
struct activeIDTally {
  int64_t Count = 0;
  std::string NextCursor;
  bool HasMore = false;
};

// Appends the page's ids to out as JSON strings between commas, straight from
// the rows (a page holds up to 100000 ids, so no value is built per id).
activeIDTally appendActiveIDs(const db::Rows& rows, int64_t limit, std::string& out) {
  activeIDTally t;
  // Text already in out stays in front of the ids: one caller has written a bracket there, the
  // other the start of a whole JSON object.
  const size_t base = out.size();
  // 16 hex digits need no escaping: each id takes its quotes and a comma.
  const size_t room = static_cast<size_t>(std::min<int64_t>(limit, rows.size())) * 19;
  // Written in place: the room is not zeroed first, only the ids' bytes are kept.
  out.resize_and_overwrite(base + room, [&](char* data, size_t) {
    // Writing starts after the kept text. Three ids fill 3 * 18 + 2 = 56 of the 57 bytes of room,
    // since the first takes no comma.
    char* p = data + base;
    // Declared outside the loop because id may point into it until the copy below is done.
    char lowered[16];  // no allocation in here: nothing may throw
    for (auto r : rows) {
      std::string_view id = r.text(0);
      // Ids already in canonical form skip this branch. Others are trimmed and lowered into the
      // stack array, and a row that still is not an id is left out of the page.
      if (!isZKBlockID(id)) {
        const std::string_view trimmed = frame::trimSpace(id);
        if (trimmed.size() != 16) continue;
        for (size_t k = 0; k < 16; ++k) {
          const char c = trimmed[k];
          lowered[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        id = std::string_view(lowered, 16);
        if (!isZKBlockID(id)) continue;
      }
      // Must come before any byte is written: the room covers at most limit ids, so the extra row
      // may only set the flag.
      if (t.Count == limit) {
        t.HasMore = true;
        break;
      }
      if (t.Count > 0) *p++ = ',';
      *p++ = '"';
      std::memcpy(p, id.data(), 16);
      p += 16;
      *p++ = '"';
      t.Count += 1;
    }
    // The returned length becomes the string's size, which cuts off room left by the missing first
    // comma and by skipped rows.
    return static_cast<size_t>(p - data);
  });
  // The last id of the page: the 16 digits before its closing quote.
  if (t.Count > 0) t.NextCursor = out.substr(out.size() - 17, 16);
  return t;
}

// A page's answer is about 1 MB (19 bytes an id). Writing it into a buffer
// that held an earlier page, instead of a fresh one, spares faulting a
// megabyte in each time. A few such buffers are kept, each at most
// kKeptPageBodyBytes (a page at the default maximum limit fits).
constexpr size_t kKeptPageBodyBytes = size_t(4) << 20;

// Borrows a page buffer for one request and hands it back on destruction. Slots 0 to
// zkPageBodiesKept - 1 hold spare buffers, used as a stack, and the mutex guards both the slots
// and the count. Without zk state it is just a local string.
class pageBodyLease {
 public:
  explicit pageBodyLease(frame::App& app) : state_(app.zk.get()) {
    if (!state_) return;
    std::lock_guard lock(state_->zkPageBodiesMu);
    if (state_->zkPageBodiesKept == 0) return;
    // The swap leaves an empty string in the slot, so no two requests can hold the same buffer.
    body_.swap(state_->zkPageBodies[--state_->zkPageBodiesKept]);
  }
  ~pageBodyLease() {
    // An oversized buffer is not kept, so one huge page cannot pin its memory for good; body_
    // simply frees it. A page of 100000 ids needs about 1.9 MB, well under the 4 MB bound.
    if (!state_ || body_.capacity() > kKeptPageBodyBytes) return;
    // Clearing keeps the capacity, which is the point of the reuse, and means the next borrower
    // starts with an empty body.
    body_.clear();
    std::lock_guard lock(state_->zkPageBodiesMu);
    if (state_->zkPageBodiesKept < state_->zkPageBodies.size())
      body_.swap(state_->zkPageBodies[state_->zkPageBodiesKept++]);
  }
  // Copying is barred because two leases would each return a buffer for one borrowed.
  pageBodyLease(const pageBodyLease&) = delete;
  pageBodyLease& operator=(const pageBodyLease&) = delete;
  std::string& get() { return body_; }

 private:
  State* state_;
  std::string body_;
};

}  // namespace

// Gives the page without the verdict, for callers other than the route. The ids are added between
// the brackets, so an empty page yields "[]".
platform::Result<ZKActiveIDPage> zkActiveBlockIDs(frame::App& app, const platform::Context& ctx,
                                                  std::string_view cursor, int64_t limit) {
  auto rows = readActiveIDRows(app, ctx, cursor, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  ZKActiveIDPage page;
  page.IDsJSON = "[";
  activeIDTally t = appendActiveIDs(*rows, limit, page.IDsJSON);
  page.IDsJSON += ']';
  page.Count = t.Count;
  page.NextCursor = std::move(t.NextCursor);
  page.HasMore = t.HasMore;
  return page;
}

void handleZKBlockActiveIDs(frame::App& app, platform::http::ResponseWriter& w,
                            const platform::http::Request& req, frame::Instant start) {
  if (!explorer::explorerReadDBReady(app, w, "zk_block_active_ids", start)) return;
  const int64_t limit = zkActiveIDsLimit(req.query_value("limit").value_or(""));
  // Trimmed and lowered before the check, so a cursor sent in upper case is accepted and compares
  // with ids in their canonical form. An empty cursor means the first page.
  const std::string cursor = frame::asciiLower(frame::trimSpace(req.query_value("cursor").value_or("")));
  if (!cursor.empty() && !isZKBlockID(cursor)) {
    frame::writeJSON(w, 400, Json::obj({{"error", "invalid cursor"}}), start);
    return;
  }
  const platform::Context ctx = platform::Context().with_timeout(kActiveIDsDeadline);

  // The page and the verdict's reads go to the database in one round trip.
  // When any of them fails, both are read again one by one, so that a failed
  // verdict read ends only the verdict and the page's own error is the one
  // its read gives alone.
  zkCleanupSafetyReads verdict = zkCleanupSafetyBegin(app, ctx);
  // The page's statement has to stay first, because its rows are taken from the front of the
  // batch.
  std::vector<db::Statement> statements{activeIDsStatement(cursor, limit)};
  // Without the settings there are no verdict statements to add, and the batch carries the page
  // alone.
  if (verdict.SettingsRead)
    for (auto& st : zkCleanupSafetyStatements(verdict)) statements.push_back(std::move(st));
  std::optional<std::vector<db::Rows>> batch;
  // A failed acquire or pipeline is not reported here; batch stays empty and the single reads
  // below take over. The connection goes out of scope before they start, so this request does not
  // hold one while asking for another.
  if (auto conn = app.hotPool()->acquire(ctx)) {
    if (auto got = db::exec_pipeline(ctx, *conn, statements)) batch = std::move(*got);
  }
  std::optional<db::Rows> pageRows;
  if (batch) {
    pageRows = std::move(batch->front());
    // What remains are the verdict's rows in the order of its statements, as zkCleanupSafetyFinish
    // receives them.
    batch->erase(batch->begin());
  } else {
    auto rows = readActiveIDRows(app, ctx, cursor, limit);
    if (!rows) {
      // Only the page's own failure ends the request, and nothing has been written to the response
      // yet.
      writeActiveReadFailure(w, "ZK_BLOCK_ACTIVE_IDS_FAILED", rows.error(), start);
      return;
    }
    pageRows = std::move(*rows);
  }

  platform::json::WriteOptions opts;
  opts.escape.html = true;
  // The first part must end in its closing brace, because the next step removes exactly one
  // character. A newline there would leave the brace inside the answer.
  opts.trailing_newline = false;
  // The members before "block_ids" are fixed texts; the ids go straight into
  // the answer after them, and the members that depend on the page follow.
  pageBodyLease lease(app);
  std::string& body = lease.get();
  if (!platform::json::write(body,
                             Json::rec({{"schema", "orvek.relay.zk-block-active-ids.v3"},
                                        {"status", "ok"},
                                        {"source", std::string(kZKActiveIDsSource)}}),
                             opts)) {
    frame::writeJSON(w, 500, Json::obj({{"error", "failed to encode response"}}), start);
    return;
  }
  body.pop_back();  // the closing brace
  body += ",\"block_ids\":[";
  const activeIDTally page = appendActiveIDs(*pageRows, limit, body);
  body += "],";

  // The started verdict is finished from the batch if there is one; otherwise it is dropped and
  // worked out afresh with its own reads.
  const zkCleanupSafety safety =
      batch ? zkCleanupSafetyFinish(app, ctx, std::move(verdict), kZKActiveIDsSource, *batch)
            : zkActiveBlockCleanupSafety(app, ctx, kZKActiveIDsSource);
  Json rest = Json::rec({{"count", page.Count},
                         {"limit", limit},
                         {"cursor", cursor},
                         {"next_cursor", page.NextCursor},
                         {"has_more", page.HasMore}});
  appendZKCleanupSafetyJSON(rest, safety);
  std::string tail;
  opts.trailing_newline = true;
  // Encoded apart from the body, so a failure can still be answered with a clean 500: the
  // half-built body has not been sent.
  if (!platform::json::write(tail, rest, opts)) {
    frame::writeJSON(w, 500, Json::obj({{"error", "failed to encode response"}}), start);
    return;
  }
  // The body ends in "]," at this point, so the tail's first member joins on directly and its
  // closing brace ends the whole object.
  body.append(tail, 1);  // without the opening brace
  frame::writePreencodedJSON(w, 200, body, start);
}

platform::Result<std::pair<Json, std::string>> zkActiveBlocks(frame::App& app, const platform::Context& ctx) {
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("zk active blocks"));
  // The extra column is updated_at as raw text, used for finding the newest time. NULLS LAST is
  // needed because PostgreSQL puts nulls first in a descending sort; block_id settles ties.
  static const std::string sql = "SELECT " + activeRowColumns() +
                                 ", updated_at::text FROM zk_active_blocks"
                                 " ORDER BY signed_at DESC NULLS LAST, block_id";
  auto rows = conn->query(ctx, sql);
  if (!rows) {
    if (missingTable(rows.error())) return std::pair<Json, std::string>(Json::array(), std::string());
    return std::unexpected(std::move(rows.error()));
  }
  Json blocks = Json::array();
  std::optional<UtcTime> newest;
  std::string newestText;
  for (auto r : *rows) {
    blocks.push_back(activeRowObject(r));
    // Times are compared after parsing, not as text, and a value that does not parse is passed
    // over. If none parses, the returned text stays empty.
    if (auto t = frame::explorerParseDBTime(r.text(8)); t && (!newest || *t > *newest)) {
      newest = t;
      newestText = std::string(r.text(8));
    }
  }
  return std::pair<Json, std::string>(std::move(blocks), std::move(newestText));
}

void handleZKBlockActive(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start) {
  if (!explorer::explorerReadDBReady(app, w, "zk_block_active", start)) return;
  auto blocks = zkActiveBlocks(app, platform::Context().with_timeout(kActiveListDeadline));
  if (!blocks) {
    writeActiveReadFailure(w, "ZK_BLOCK_ACTIVE_FAILED", blocks.error(), start);
    return;
  }
  // Taken before the answer is built, since the array is moved into it.
  const int64_t count = static_cast<int64_t>(blocks->first.size());
  frame::writeJSON(w, 200,
                   Json::rec({{"blocks", std::move(blocks->first)},
                              {"count", count},
                              {"last_updated", dbTimestampUnix(blocks->second)}}),
                   start);
}

platform::Result<Json> zkActiveBlockStats(frame::App& app, const platform::Context& ctx) {
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("zk active block stats"));
  auto totals = conn->query(ctx,
                            "SELECT count(*), count(DISTINCT zk_id), COALESCE(max(updated_at)::text, '')"
                            " FROM zk_active_blocks");
  // Only this first query turns a missing table into zeros; an error in the second one is
  // returned.
  if (!totals) {
    if (missingTable(totals.error()))
      return Json::rec({{"total_blocks", int64_t(0)},
                        {"total_coupons", int64_t(0)},
                        {"last_updated", Json()},
                        {"by_coupon", Json::array()}});
    return std::unexpected(std::move(totals.error()));
  }
  // Blocks without a coupon id are left out of the groups. Coupons with the most blocks come
  // first, and equal counts are ordered by zk_id in byte order, whatever the database's locale.
  static const std::string perCoupon = fmt::format(
      "SELECT zk_id, count(*), COALESCE(max(updated_at)::text, ''), {} FROM zk_active_blocks"
      " WHERE zk_id IS NOT NULL AND zk_id <> '' GROUP BY zk_id ORDER BY count(*) DESC, zk_id COLLATE \"C\"",
      sqlUTCText("min(coupon_expires_at)"));
  auto rows = conn->query(ctx, perCoupon);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Json byCoupon = Json::array();
  for (auto r : *rows) {
    auto expires = frame::explorerFormatDBTimestamp(r.text(3));
    auto n = r.get<int64_t>(1);
    byCoupon.push_back(Json::rec({{"zk_id", std::string(r.text(0))},
                                  {"blocks_count", n ? *n : 0},
                                  {"last_updated", dbTimestampUnix(r.text(2))},
                                  {"coupon_expires_at", expires ? Json(*expires) : Json()}}));
  }
  // An aggregate without GROUP BY returns one row even for an empty table, so index 0 exists.
  auto t = (*totals)[0];
  auto blocks = t.get<int64_t>(0);
  auto coupons = t.get<int64_t>(1);
  return Json::rec({{"total_blocks", blocks ? *blocks : 0},
                    {"total_coupons", coupons ? *coupons : 0},
                    {"last_updated", dbTimestampUnix(t.text(2))},
                    {"by_coupon", std::move(byCoupon)}});
}

void handleZKBlockStats(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start) {
  if (!explorer::explorerReadDBReady(app, w, "zk_block_stats", start)) return;
  auto stats = zkActiveBlockStats(app, platform::Context().with_timeout(kActiveListDeadline));
  if (!stats) {
    writeActiveReadFailure(w, "ZK_BLOCK_STATS_FAILED", stats.error(), start);
    return;
  }
  frame::writeJSON(w, 200, *stats, start);
}

platform::Result<std::pair<std::set<std::string>, Json>> zkPaymentStatusForBlocks(
    frame::App& app, const platform::Context& ctx, const BlockIDs& ids) {
  // Also the answer for no ids and for a missing table, in which case the handler lists the ids as
  // unpaid.
  std::pair<std::set<std::string>, Json> out{{}, Json::array()};
  if (ids.empty()) return out;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("zk payment status"));
  static const std::string sql = "SELECT " + activeRowColumns() +
                                 " FROM zk_active_blocks WHERE block_id = ANY($1::text[]) ORDER BY block_id";
  // The ids travel as one array parameter, so the SQL text is the same for any number of them.
  auto rows = conn->query(ctx, sql, {db::array_literal(ids)});
  if (!rows) {
    if (missingTable(rows.error())) return out;
    return std::unexpected(std::move(rows.error()));
  }
  std::vector<std::pair<std::string, Json>> found;
  for (auto r : *rows) found.emplace_back(std::string(r.text(0)), activeRowObject(r));
  // Sorted again by bytes, so the order of the block objects does not depend on the database's
  // collation.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, obj] : found) {
    out.first.insert(id);
    out.second.push_back(std::move(obj));
  }
  return out;
}

void handleZKBlockPaymentStatus(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                                frame::Instant start) {
  // A member that is missing or not an array counts as no ids, which lets "blocks" stand in when
  // "block_ids" yields nothing usable.
  auto idsOf = [&](std::string_view key) {
    const Json& v = frame::member(payload, key);
    return v.is_array() ? normalizeZKSignBlockIDs(v) : BlockIDs{};
  };
  BlockIDs ids = idsOf("block_ids");
  if (ids.empty()) ids = idsOf("blocks");
  if (ids.empty()) {
    frame::writeJSON(w, 400, Json::obj({{"error", "block_ids must contain at least one 16-hex block id"}}),
                     start);
    return;
  }
  int64_t maxIDs = frame::envInt("RELAY_ZK_PAYMENT_STATUS_MAX_BLOCKS", 5000);
  if (maxIDs < 1) maxIDs = 5000;
  // Counts the ids left after normalising, not the entries sent. This and the empty check run
  // before the database is touched.
  if (static_cast<int64_t>(ids.size()) > maxIDs) {
    frame::writeJSON(w, 400,
                     Json::rec({{"error", "too many block_ids"},
                                {"received", static_cast<int64_t>(ids.size())},
                                {"limit", maxIDs}}),
                     start);
    return;
  }
  if (!explorer::explorerReadDBReady(app, w, "zk_block_payment_status", start)) return;
  auto status = zkPaymentStatusForBlocks(app, platform::Context().with_timeout(kPaymentStatusDeadline), ids);
  if (!status) {
    writeActiveReadFailure(w, "ZK_BLOCK_PAYMENT_STATUS_FAILED", status.error(), start);
    return;
  }
  Json paid = Json::array(), unpaid = Json::array();
  // Puts each id in exactly one list, in the order of ids, so the two counts add up to
  // checked_count: three ids with one row found give 1 paid and 2 unpaid.
  for (const auto& id : ids) (status->first.count(id) ? paid : unpaid).push_back(Json(id));
  const int64_t paidCount = static_cast<int64_t>(paid.size()),
                unpaidCount = static_cast<int64_t>(unpaid.size());
  frame::writeJSON(w, 200,
                   Json::rec({{"schema", "orvek.relay.zk-block-payment-status.v1"},
                              {"status", "ok"},
                              {"checked_count", static_cast<int64_t>(ids.size())},
                              {"paid_count", paidCount},
                              {"unpaid_count", unpaidCount},
                              {"paid_block_ids", std::move(paid)},
                              {"unpaid_block_ids", std::move(unpaid)},
                              {"paid_blocks", std::move(status->second)}}),
                   start);
}

}  // namespace meshd::zk
