/*
 * Serves the list of blocks a coupon currently holds, with a short-lived cache per coupon in the
 * app's zk state. The handler checks the id, tries the cache, and on a miss reads the coupon and
 * then its subscriptions before storing the answer. One mutex guards the cache map in lookup,
 * store and invalidation. Code that changes a coupon's blocks has to call
 * invalidateZKBlockListCache, or readers see the old list until the entry expires.
 */
#include "meshd/zk/routes/block_list.h"

#include <algorithm>
#include <chrono>

#include "meshd/explorer/explorer.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/durations.h"
#include "meshd/frame/env.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/zk/routes/coupons.h"
#include "meshd/zk/sql_text.h"
#include "meshd/zk/routes/state.h"

namespace meshd::zk {

namespace {

namespace chr = std::chrono;

constexpr std::string_view kBlockListPrefix = "/zk/block/list/";
// Shared by the coupon read and the block query, so a slow first read leaves less time for the
// second.
constexpr auto kBlockListDeadline = chr::milliseconds(2500);
constexpr auto kDefaultBlockListTTL = chr::seconds(3);

void writeBlockListError(platform::http::ResponseWriter& w, int status, Json error, frame::Instant start) {
  frame::writeJSON(w, status, Json::obj({{"error", std::move(error)}}), start);
}

// A timestamp that cannot be formatted becomes JSON null, so one bad value does not fail the list.
Json blockListTime(std::string_view dbText) {
  auto t = frame::explorerFormatDBTimestamp(dbText);
  return t ? Json(*t) : Json();
}

}  // namespace

// Allocation and deletion sit together, and the deleter travels with the pointer, so State is
// destroyed by code that sees its full definition.
frame::AreaState<State> newState() {
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

// A value that does not parse, or is zero or negative, gives the default of 3 seconds, so this
// setting cannot switch the cache off.
frame::Duration zkBlockListCacheTTL() {
  auto raw = frame::getenvClean("RELAY_ZK_BLOCK_LIST_CACHE_TTL");
  auto d = frame::parseDuration(raw);
  if (!d || *d <= frame::Duration::zero()) return kDefaultBlockListTTL;
  return *d;
}

// The fresh parameter must be exactly "1", while the cache-bust parameter counts by its presence,
// whatever its value. The headers are searched as lowercase text, so "max-age=0, No-Cache" matches
// too.
bool zkBlockListFreshRequested(const platform::http::Request& req) {
  if (req.query_value("fresh").value_or("") == "1") return true;
  if (req.query_value("_orvek_zk_cache_bust")) return true;
  for (const char* h : {"Cache-Control", "Pragma"})
    if (frame::asciiLower(req.header(h)).find("no-cache") != std::string::npos) return true;
  return false;
}

// Missing state, no map, no entry and an expired entry all read as a miss. The copy is made under
// the lock, so the caller can use it while others replace or erase the entry.
std::optional<Json> cachedZKBlockList(frame::App& app, std::string_view zkID) {
  State* s = app.zk.get();
  if (!s) return std::nullopt;
  std::lock_guard lock(s->zkBlockListCacheMu);
  if (!s->zkBlockListCache) return std::nullopt;
  auto it = s->zkBlockListCache->find(std::string(zkID));
  if (it == s->zkBlockListCache->end() || !it->second.Payload) return std::nullopt;
  // An entry is already stale at the exact moment of its expiry. It is not erased here; the next
  // store for that coupon overwrites it.
  if (it->second.ExpiresAt <= chr::system_clock::now()) return std::nullopt;
  return *it->second.Payload;  // a value copy is deep
}

// Answers that are not dictionaries are ignored. The expiry is worked out before the lock is
// taken, to hold it briefly.
void storeZKBlockList(frame::App& app, std::string_view zkID, const Json& answer) {
  State* s = app.zk.get();
  if (!s || !(answer.is_object() || answer.is_record())) return;
  const auto expires =
      chr::system_clock::now() + chr::duration_cast<chr::system_clock::duration>(zkBlockListCacheTTL());
  std::lock_guard lock(s->zkBlockListCacheMu);
  if (!s->zkBlockListCache) s->zkBlockListCache.emplace();
  (*s->zkBlockListCache)[std::string(zkID)] = frame::hotMapCacheEntry{expires, answer};
}

// An empty id drops the whole map, so a caller that means one coupon must not pass an empty text.
void invalidateZKBlockListCache(frame::App& app, std::string_view zkID) {
  State* s = app.zk.get();
  if (!s) return;
  std::lock_guard lock(s->zkBlockListCacheMu);
  if (zkID.empty()) {
    s->zkBlockListCache.reset();
  } else if (s->zkBlockListCache) {
    s->zkBlockListCache->erase(std::string(zkID));
  }
}

platform::Result<std::vector<Json>> zkCouponBlockList(frame::App& app, const platform::Context& ctx,
                                                      std::string_view zkID) {
  std::vector<Json> out;
  // Without the table the coupon simply has no blocks: the result is an empty list and not an
  // error, and the handler answers 200 with a count of 0.
  if (!frame::explorerTableExists(app, ctx, "zk_block_subscriptions")) return out;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("zk block list"));
  // Built once, on the first call. Rows whose present_next is not 1 are left out, and the newest
  // signature comes first.
  static const std::string sql = "SELECT block_id, " + sqlUTCText("last_signed_at") + ", " +
                                 sqlUTCText("sign_deadline_at") +
                                 " FROM zk_block_subscriptions WHERE zk_id = $1 AND present_next = 1"
                                 " ORDER BY last_signed_at DESC";
  auto rows = conn->query(ctx, sql, {std::string(zkID)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("zk block list"));
  out.reserve(static_cast<size_t>(rows->size()));
  for (auto r : *rows)
    out.push_back(Json::obj({{"block_id", std::string(r.text(0))},
                             {"signed_at", blockListTime(r.text(1))},
                             {"expires_at", blockListTime(r.text(2))}}));
  return out;
}

// A cached answer is sent before the coupon is read, so the 404 check applies only on a miss.
// Errors and 404s are not stored, and the next request tries again.
void handleZKBlockList(frame::App& app, platform::http::ResponseWriter& w, const platform::http::Request& req,
                       frame::Instant start) {
  if (!explorer::explorerReadDBReady(app, w, "zk_block_list", start)) return;
  std::string_view rest = req.path;
  if (rest.starts_with(kBlockListPrefix)) rest.remove_prefix(kBlockListPrefix.size());
  auto decoded = platform::http::percent_decode(rest, false);
  const std::string id = decoded ? std::string(frame::trimSpace(*decoded)) : std::string();
  // Text that cannot be decoded and an id that is not acceptable get the same 400, before the
  // cache or the database is asked.
  if (!decoded || !readableCouponID(id)) {
    writeBlockListError(w, 400, "invalid zk_id", start);
    return;
  }
  // A fresh request skips the lookup only; its answer is still stored below and renews the entry
  // for others.
  if (!zkBlockListFreshRequested(req)) {
    if (auto hit = cachedZKBlockList(app, id)) {
      w.headers().set("X-Relay-Cache", "zk-block-list-hit");
      frame::writeJSON(w, 200, *hit, start);
      return;
    }
  }
  const platform::Context ctx = platform::Context().with_timeout(kBlockListDeadline);
  auto coupon = zkCoupon(app, ctx, id);
  if (!coupon) {
    writeBlockListError(
        w, 503, Json::obj({{"code", "ZK_COUPON_READ_FAILED"}, {"message", coupon.error().message()}}), start);
    return;
  }
  // The outer result tells whether the read worked and the inner value whether the coupon exists:
  // a failed read is a 503, an absent coupon a 404.
  if (!*coupon) {
    writeBlockListError(w, 404, "ZK-купон не найден", start);
    return;
  }
  auto entries = zkCouponBlockList(app, ctx, id);
  if (!entries) {
    writeBlockListError(
        w, 503, Json::obj({{"code", "ZK_BLOCK_LIST_FAILED"}, {"message", entries.error().message()}}), start);
    return;
  }
  // Both arrays are filled in the same pass, so the id at a position belongs to the block at that
  // position.
  Json blocks = Json::array(), ids = Json::array();
  for (const Json& e : *entries) {
    ids.push_back(frame::member(e, "block_id"));
    blocks.push_back(e);
  }
  const int64_t count = static_cast<int64_t>(entries->size());
  Json answer = Json::rec(
      {{"zk_id", id}, {"blocks", std::move(blocks)}, {"block_ids", std::move(ids)}, {"count", count}});
  storeZKBlockList(app, id, answer);
  w.headers().set("X-Relay-Cache", "zk-block-list-miss");
  frame::writeJSON(w, 200, answer, start);
}

}  // namespace meshd::zk
