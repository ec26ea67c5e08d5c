/*
 * Creates coupons and serves their public read. A create request is checked field by field, then
 * the coupon and its sync event are written in one transaction, with a unique violation reported
 * as a duplicate key. A read takes the id from the URL path, first runs the top-up sync, and only
 * then selects the row, so the balance shown includes what the sync has just credited. Both routes
 * add the storage-lease billing settings to their answer, except for the balance-only read.
 */
#include "meshd/zk/routes/coupons.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "meshd/explorer/explorer.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/zk/routes/coupon_topup_sync.h"
#include "meshd/zk/ids.h"
#include "meshd/zk/routes/mutation_errors.h"
#include "meshd/zk/sql_text.h"
#include "meshd/zk/storage_lease_settings.h"
#include "meshd/zk/sync_events.h"

namespace meshd::zk {

namespace {

namespace chr = std::chrono;
namespace db = platform::db;

// Each deadline covers one context, not the whole request: a full coupon read makes two contexts
// of 2500 ms, one for the coupon and one for the settings, so the two steps together may take up
// to 5 seconds.
constexpr auto kCreateDeadline = chr::milliseconds(3500);
constexpr auto kReadDeadline = chr::milliseconds(2500);
constexpr auto kCouponLifetime = chr::days(180);
constexpr int kIDAttempts = 100;
constexpr std::string_view kDefaultAlgorithm = "ML-DSA-65";
constexpr std::string_view kDefaultProfile = "qor-pq-v1";
constexpr std::string_view kCouponPathPrefix = "/zk/coupon/";
constexpr std::string_view kBalanceSuffix = "/balance";

// A JSON string or number gives its text; any other value counts as absent.
std::string fieldText(const Json& payload, std::string_view key) {
  const Json& v = frame::member(payload, key);
  if (v.is_string() || v.is_number()) return std::string(frame::trimSpace(frame::valueToLegacyString(v)));
  return {};
}

void writeReadError(platform::http::ResponseWriter& w, int status, Json error, frame::Instant start) {
  frame::writeJSON(w, status, Json::obj({{"error", std::move(error)}}), start);
}

}  // namespace

// The ranges are spelled out instead of using isalnum, so the result does not depend on the locale
// and non-ASCII bytes are refused. "abc" is too short, "ab_1" passes.
bool readableCouponID(std::string_view id) {
  if (id.size() < 4 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

Json dbTimestampUnix(std::string_view text) {
  auto t = frame::explorerParseDBTime(text);
  if (!t) return Json();
  // floor rounds towards the past on both sides of the epoch: half a second before it gives -1,
  // where a plain cast would give 0.
  return Json(static_cast<int64_t>(chr::floor<chr::seconds>(*t).time_since_epoch().count()));
}

// Draws ids until one is not in the table. The lookup reserves nothing, so the id is secured only
// by the caller's insert. Only taken ids use up attempts; a failed draw or query ends the loop at
// once.
platform::Result<std::string> generateUniqueZKCouponID(const platform::Context& ctx, db::Tx& tx) {
  for (int attempt = 0; attempt < kIDAttempts; ++attempt) {
    auto id = randomZKCouponID();
    if (!id) return std::unexpected(std::move(id.error()));
    auto taken = tx.query(ctx, "SELECT 1 FROM zk_coupons WHERE id = $1", {*id});
    if (!taken) return std::unexpected(std::move(taken.error()).wrap("zk coupon id"));
    if (taken->empty()) return *id;
  }
  return std::unexpected(zkCouponIDExhaustedError());
}

platform::Result<Json> zkCreateCoupon(frame::App& app, const platform::Context& ctx, std::string_view publicKey,
                                      std::string_view algorithm, std::string_view cryptoProfile) {
  db::Pool* pool = app.hotPool();
  if (!pool) return std::unexpected(zkMutationsNeedDatabaseError());
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("zk coupon create"));
  auto tx = conn->begin(ctx);
  if (!tx) return std::unexpected(std::move(tx.error()).wrap("zk coupon create"));
  // FOR UPDATE locks only a row that exists, so two requests with the same new key can both find
  // nothing here. This test catches the ordinary duplicate; the race is left to the unique
  // violation handled at the insert.
  auto existing = tx->query(ctx, "SELECT id FROM zk_coupons WHERE public_key = $1 FOR UPDATE", {std::string(publicKey)});
  if (!existing) return std::unexpected(std::move(existing.error()).wrap("zk coupon lookup"));
  if (!existing->empty()) return std::unexpected(zkCouponDuplicateError());
  auto id = generateUniqueZKCouponID(ctx, *tx);
  if (!id) return std::unexpected(std::move(id.error()));

  // One clock reading serves both columns, so expires_at is exactly 180 days after
  // payment_verified_at. It is cut to microseconds, which the database stores without rounding.
  const UtcTime now = nowUTCMicros();
  const UtcTime expires = now + kCouponLifetime;
  auto ins = tx->exec(ctx,
                      "INSERT INTO zk_coupons (id, public_key, public_key_algorithm, crypto_profile, balance,"
                      " expires_at, payment_verified_at) VALUES ($1, $2, $3, $4, 0, $5::timestamptz, $6::timestamptz)",
                      {*id, std::string(publicKey), std::string(algorithm), std::string(cryptoProfile),
                       timeParam(expires), timeParam(now)});
  if (!ins) {
    // 23505 is PostgreSQL's code for a unique violation; the commit below tests for it too, since
    // a deferred constraint is checked only there.
    if (ins.error().sqlstate() == "23505") return std::unexpected(zkCouponDuplicateError());
    return std::unexpected(std::move(ins.error()).wrap("zk coupon insert"));
  }
  if (auto st = appendZKCouponSyncEvent(ctx, *tx, *id); !st) return std::unexpected(std::move(st.error()));
  if (auto st = tx->commit(ctx); !st) {
    if (st.error().sqlstate() == "23505") return std::unexpected(zkCouponDuplicateError());
    return std::unexpected(std::move(st.error()).wrap("zk coupon commit"));
  }
  const int64_t expiresSeconds = chr::floor<chr::seconds>(expires).time_since_epoch().count();
  // The coupon is already committed here. The settings lookup has a fallback answer for
  // unavailable settings, so that case does not turn a finished create into an error.
  return Json::rec({{"status", "ok"},
                    {"zk_id", *id},
                    {"expires_at", frame::unixDateTimeUTC(expiresSeconds)},
                    {"payment_verified", true},
                    {"creation_fee_units", "0"},
                    {"storage_lease_billing", zkStorageLeaseBillingSettings(app, ctx)}});
}

void handleZKCouponCreate(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                          frame::Instant start) {
  const std::string publicKey = fieldText(payload, "public_key");
  std::string algorithm = fieldText(payload, "public_key_algorithm");
  std::string profile = fieldText(payload, "crypto_profile");
  if (algorithm.empty()) algorithm = kDefaultAlgorithm;
  if (profile.empty()) profile = kDefaultProfile;
  // The algorithm is compared without regard to case and stored as the caller spelled it, so
  // "ml-dsa-65" is accepted and kept in that form. The profile below must match exactly.
  if (frame::asciiLower(algorithm) != "ml-dsa-65") {
    writeZKError(w, 400, "ZK_INVALID_REQUEST", "Поддерживается только ML-DSA-65", start);
    return;
  }
  if (profile != kDefaultProfile) {
    writeZKError(w, 400, "ZK_INVALID_REQUEST", "Поддерживается только crypto_profile=qor-pq-v1", start);
    return;
  }
  if (!frame::validateMLDSA65PublicKeyTransport(algorithm, publicKey)) {
    writeZKError(w, 400, "ZK_INVALID_REQUEST", "Неверный формат публичного ключа ML-DSA-65 (base64url)", start);
    return;
  }
  // Tested here to give this case its own code; through writeZKMutationError the same error would
  // come out as ZK_MUTATION_FAILED.
  if (!app.hotPool()) {
    writeZKError(w, 503, "DATABASE_NOT_CONFIGURED", zkMutationsNeedDatabaseError().message(), start);
    return;
  }
  auto answer = zkCreateCoupon(app, platform::Context().with_timeout(kCreateDeadline), publicKey, algorithm, profile);
  if (!answer) {
    writeZKMutationError(w, answer.error(), start);
    return;
  }
  frame::writeJSON(w, 200, *answer, start);
}

// Works in two steps, each with its own connection: the sync commits its credits, then a plain
// query reads the row. The table is tested first, so a database without it gives "no such coupon"
// and not an error.
platform::Result<std::optional<Json>> zkCoupon(frame::App& app, const platform::Context& ctx, std::string_view zkID) {
  if (!frame::explorerTableExists(app, ctx, "zk_coupons")) return std::optional<Json>();
  // Payments made since the last read are credited first; a failed sync fails the read.
  auto synced = syncZKTopUpPaymentsForCoupon(app, ctx, zkID);
  if (!synced) return std::unexpected(std::move(synced.error()));
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("zk coupon read"));
  // Built once and reused, as the column names never change. COALESCE keeps nulls out of the
  // nullable columns, and an empty text becomes a JSON null further down.
  static const std::string sql = fmt::format(
      "SELECT id, public_key, COALESCE(public_key_algorithm, 'ML-DSA-65'), COALESCE(crypto_profile, 'qor-pq-v1'),"
      " COALESCE(balance::text, '0'), {}, {}, COALESCE(last_billing_date::text, '')"
      " FROM zk_coupons WHERE id = $1",
      sqlUTCText("created_at"), sqlUTCText("expires_at"));
  auto rows = conn->query(ctx, sql, {std::string(zkID)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("zk coupon read"));
  if (rows->empty()) return std::optional<Json>();
  auto r = (*rows)[0];
  auto when = [](std::string_view text) {
    auto t = frame::explorerFormatDBTimestamp(text);
    return t ? Json(*t) : Json();
  };
  std::string lastBilling(frame::trimSpace(r.text(7)));
  Json out = Json::rec({{"zk_id", std::string(r.text(0))},
                        {"public_key", std::string(r.text(1))},
                        {"public_key_algorithm", std::string(r.text(2))},
                        {"crypto_profile", std::string(r.text(3))},
                        {"balance", frame::formatDecimal9(r.text(4))},
                        {"created_at", when(r.text(5))},
                        {"expires_at", when(r.text(6))},
                        {"last_billing_date", lastBilling.empty() ? Json() : Json(lastBilling)}});
  // The sync's dictionary is attached only when it credited something. A "skipped" result has no
  // credited_count, so it reads as 0 and stays out of the answer.
  if (*synced && frame::int64FromAny(frame::member(**synced, "credited_count"), 0) > 0)
    out.set("payment_sync", std::move(**synced));
  return std::optional<Json>(std::move(out));
}

void handleZKCouponRead(frame::App& app, platform::http::ResponseWriter& w, const platform::http::Request& req,
                        frame::Instant start) {
  if (!explorer::explorerReadDBReady(app, w, "zk_coupon", start)) return;
  std::string_view rest = req.path;
  if (rest.starts_with(kCouponPathPrefix)) rest.remove_prefix(kCouponPathPrefix.size());
  // The suffix is cut before decoding: "/zk/coupon/abcd/balance" gives "abcd" and the short
  // answer, while "abcd%2Fbalance" decodes to an id with a slash, which the character check
  // refuses with 400.
  const bool balanceOnly = rest.ends_with(kBalanceSuffix);
  if (balanceOnly) rest.remove_suffix(kBalanceSuffix.size());
  auto decoded = platform::http::percent_decode(rest, false);
  const std::string id = decoded ? std::string(frame::trimSpace(*decoded)) : std::string();
  if (!decoded || !readableCouponID(id)) {
    writeReadError(w, 400, "invalid zk_id", start);
    return;
  }
  auto coupon = zkCoupon(app, platform::Context().with_timeout(kReadDeadline), id);
  if (!coupon) {
    writeReadError(w, 503, Json::obj({{"code", "ZK_COUPON_READ_FAILED"}, {"message", coupon.error().message()}}),
                   start);
    return;
  }
  if (!*coupon) {
    writeReadError(w, 404, "ZK-купон не найден", start);
    return;
  }
  if (balanceOnly) {
    // The short form comes from the same full read, so asking for the balance also runs the top-up
    // sync.
    frame::writeJSON(w, 200, Json::rec({{"zk_id", id}, {"balance", frame::member(**coupon, "balance")}}), start);
    return;
  }
  Json out = std::move(**coupon);
  out.set("storage_lease_billing", zkStorageLeaseBillingSettings(app, platform::Context().with_timeout(kReadDeadline)));
  frame::writeJSON(w, 200, out, start);
}

}  // namespace meshd::zk
