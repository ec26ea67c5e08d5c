/*
 * Answers the two public reads of the registry from the database, each under one short deadline. A
 * resolve request takes its market id from the path, and the matching active row is turned
 * straight into JSON text that goes out without being parsed again. The defaults request lists the
 * active markets of the configured network and turns to an environment list only when the query
 * succeeds with no rows. Both handlers check their input first, then that a pool exists, and only
 * then query. A failed lookup is answered as deferred, with a reason and no database detail.
 */
#include "meshd/markets/routes/read_routes.h"

#include <algorithm>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/frame/text.h"
#include "meshd/markets/field_rules.h"
#include "platform/json/writer.h"

namespace meshd::markets {

namespace {

using platform::json::Json;
// One context carries this limit through both taking a connection and running the query, so
// waiting for the pool uses up the query's time.
constexpr auto kMarketReadDeadline = std::chrono::milliseconds(1200);
constexpr std::string_view kMarketDefaultSDKURL = "https://sdk.orvek.network/js/releases/latest.esm.js";

void mktAppendLegacyText(std::string& out, std::string_view s) {
  // Slashes are escaped here and in mktAppendRawJSON alike, so that the hand-built text has one
  // style throughout: a/b is written a\/b.
  platform::json::append_quoted(out, s, {.html = false, .slash = true});
}

// Stored JSON as it is, without white space; "/" written "\/" as the rest of
// the answer.
void mktAppendRawJSON(std::string& out, std::string_view text, std::string_view fallback) {
  // In JSON text a slash can stand only inside a string, so the loop needs no track of whether it
  // is within quotes.
  for (char c : frame::compactRawJSON(text, fallback)) {
    if (c == '/') out += '\\';
    out += c;
  }
}

void mktWriteReadError(platform::http::ResponseWriter& w, frame::stageTimings& t, std::string_view stage,
                       int status, std::string_view code, std::string_view message, Json details,
                       frame::Instant start) {
  // Headers have to be out before the body, so the stage is closed and the timings written first;
  // the other answers keep the same order.
  t.finish(stage);
  t.writeHeader(w);
  frame::writeLegacyCompatibleJSON(
      w, status,
      Json::obj({{"error", Json::rec({{"code", std::string(code)},
                                      {"message", std::string(message)},
                                      {"details", std::move(details)}})}}),
      start);
}

void mktWriteDeferred(platform::http::ResponseWriter& w, frame::stageTimings& t, std::string_view stage,
                      std::string_view reason, frame::Instant start) {
  t.finish(stage);
  t.writeHeader(w);
  frame::writeMeshdDeferred(w, reason, start);
}

std::string mktRelayURL() {
  // A value of white space counts as unset. APP_URL wins over LOCAL_URL, and localhost is the last
  // resort.
  std::string url(frame::trimSpace(frame::envString("APP_URL", "")));
  if (url.empty()) url = std::string(frame::trimSpace(frame::envString("LOCAL_URL", "")));
  if (url.empty()) url = "http://localhost";
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Trailing slashes were stripped above, so a value ending in none, one or several slashes ends
  // in exactly one.
  return url + "/";
}

}  // namespace

std::optional<std::string> marketIDFromResolvePath(std::string_view path) {
  constexpr std::string_view kPrefix = "/market/resolve/";
  // A path without the prefix is tried as a bare id. A full path of another route still fails,
  // because it contains a slash.
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  // Trimming and lower-casing come before the checks, so /market/resolve/QOR-USDT yields qor-usdt
  // and only the normalised form is tested and looked up.
  std::string id = frame::asciiLower(frame::trimSpace(path));
  if (id.empty() || id.find('/') != std::string::npos || id.size() > 64 || !marketIDValid(id)) return std::nullopt;
  return id;
}

platform::Result<std::optional<std::string>> fetchMarketConfig(frame::App& app, const platform::Context& ctx,
                                                               std::string_view marketID) {
  // The pool is used unchecked: a caller must have seen that app.hotPool() is set, as
  // handleMarketResolve does.
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("market config"));
  auto rows = conn->query(
      ctx,
      "SELECT market_id, title, network, status, version, owner_wallet_id, COALESCE(operator_wallet_ids::text, ''),"
      " COALESCE(market_chain_block_ids::text, ''), COALESCE(market_meta_block_id, ''),"
      " COALESCE(escrow_wallet_id, ''), COALESCE(fee_wallet_id, ''), COALESCE(relay_storage_wallet_id, ''),"
      " COALESCE(official_market_maker_wallet_id, ''), COALESCE(official_bot::text, ''),"
      " COALESCE(payment_adapters::text, ''), COALESCE(defaults::text, ''), COALESCE(official_strategy::text, ''),"
      " COALESCE(metadata::text, ''), COALESCE(created_at::text, ''), COALESCE(updated_at::text, '')"
      " FROM market_registry_markets WHERE market_id = $1 AND status = 'active' LIMIT 1",
      {std::string(marketID)});
  if (!rows) return std::unexpected(rows.error().wrap("market config"));
  // No active row is a success holding an empty optional, which the caller must tell apart from a
  // failed query. A market that exists with another status ends here too.
  if (rows->empty()) return std::optional<std::string>();
  const auto r = (*rows)[0];
  // These names pair with the selected columns by position. Adding, removing or moving one means
  // changing the SELECT, this list, the loop bound and the index tests below together.
  static constexpr std::string_view kKeys[] = {
      "market_id",        "title",           "network",          "status",
      "version",          "owner_wallet_id", "operator_wallet_ids", "market_chain_block_ids",
      "market_meta_block_id", "escrow_wallet_id", "fee_wallet_id", "relay_storage_wallet_id",
      "official_market_maker_wallet_id", "official_bot", "payment_adapters", "defaults",
      "official_strategy", "metadata", "created_at", "updated_at"};
  std::string out = "{";
  for (int i = 0; i < 20; ++i) {
    if (i) out += ',';
    mktAppendLegacyText(out, kKeys[i]);
    out += ':';
    // Columns 6 and 7 are the stored lists and 13 to 17 the stored objects; they are JSON already,
    // and quoting them would turn them into strings. The fallback passed along matches the kind,
    // [] or {}.
    if (i == 6 || i == 7) {
      mktAppendRawJSON(out, r.text(i), "[]");
    } else if (i >= 13 && i <= 17) {
      mktAppendRawJSON(out, r.text(i), "{}");
    } else {
      // The remaining columns are plain text. SQL nulls were coalesced to empty text, so a missing
      // optional id appears as "" and not as null.
      mktAppendLegacyText(out, r.text(i));
    }
  }
  out += '}';
  return std::optional<std::string>(std::move(out));
}

platform::Result<std::vector<std::string>> listSupportedMarkets(frame::App& app, const platform::Context& ctx,
                                                                std::string_view network) {
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("supported markets"));
  auto rows = conn->query(ctx,
                          "SELECT market_id FROM market_registry_markets WHERE network = $1 AND status = 'active'"
                          " ORDER BY market_id",
                          {std::string(network)});
  // A failed query stays an error and is not reported as an empty list, since an empty list is
  // what sends handleNetworkDefaults to the environment.
  if (!rows) return std::unexpected(rows.error().wrap("supported markets"));
  std::vector<std::string> out;
  for (const auto& r : *rows) out.emplace_back(r.text(0));
  return out;
}

platform::Result<std::vector<std::string>> marketIDEnvList(const std::string& key) {
  std::string v(frame::trimSpace(frame::envString(key, "")));
  std::vector<std::string> out;
  size_t i = 0;
  // Runs of separators count as one, so "a, b;;c" splits into three parts with no empty ones
  // between.
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';'; };
  while (i < v.size()) {
    while (i < v.size() && sep(v[i])) ++i;
    size_t j = i;
    while (j < v.size() && !sep(v[j])) ++j;
    if (j > i) {
      std::string id = frame::asciiLower(frame::trimSpace(std::string_view(v).substr(i, j - i)));
      if (!id.empty()) {
        // One malformed id fails the whole list, so a typing error in the setting shows up instead
        // of silently dropping a market.
        if (!marketIDValid(id))
          return platform::fail(platform::ErrorCode::InvalidArgument, "invalid market id list");
        // Comparison is after lower-casing: "qor-usdt, QOR-USDT" gives a single qor-usdt. The
        // linear search also keeps the first-seen order.
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
      }
    }
    i = j;
  }
  return out;
}

void handleMarketResolve(frame::App& app, platform::http::ResponseWriter& w, const platform::http::Request& req,
                         frame::Instant start) {
  frame::stageTimings t(start);
  // The decoded path is preferred, so percent-encoded characters are judged as what they stand
  // for; the raw path serves when there is none.
  auto id = marketIDFromResolvePath(req.decoded_path.empty() ? req.path : req.decoded_path);
  if (!id)
    return mktWriteReadError(w, t, "parse", 400, "MARKET_ID_INVALID",
                             "market_id must be lowercase ASCII segments like qor-usdt", Json::array(), start);
  t.mark("parse");
  if (!app.hotPool()) return mktWriteDeferred(w, t, "config_check", "database_not_configured", start);
  const platform::Context ctx = platform::Context().with_timeout(kMarketReadDeadline);
  auto config = fetchMarketConfig(app, ctx, *id);
  // Two outcomes meet here: an error means the lookup itself failed and is deferred, while an
  // empty optional means the database answered and the market is absent, which is a 404.
  if (!config || !*config) {
    if (!config) return mktWriteDeferred(w, t, "db_market", "market_resolve_lookup_failed", start);
    t.finish("db_market");
    t.writeHeader(w);
    return frame::writeLegacyCompatibleJSON(w, 404,
                                            Json::rec({{"error", "market_not_initialized"},
                                                       {"market_id", *id},
                                                       {"message", "Market is not initialized."}}),
                                            start);
  }
  t.finish("response");
  t.writeHeader(w);
  // The configuration is already encoded text, so it is spliced into the envelope as it is;
  // passing it through a Json string would quote it.
  frame::writePreencodedJSON(w, 200, "{\"status\":\"ok\",\"market\":" + **config + "}", start);
}

void handleNetworkDefaults(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start) {
  frame::stageTimings t(start);
  const std::string network = marketTokenFromEnv("MARKET_REGISTRY_NETWORK", kMarketDefaultNetwork);
  // marketTokenFromEnv signals an unusable setting by an empty string, and the request stops
  // before any query is made with it.
  if (network.empty())
    return mktWriteReadError(w, t, "parse", 400, "MARKET_FIELD_INVALID", "network is invalid",
                             Json::obj({{"field", "network"}}), start);
  t.mark("parse");
  if (!app.hotPool()) return mktWriteDeferred(w, t, "config_check", "database_not_configured", start);
  const platform::Context ctx = platform::Context().with_timeout(kMarketReadDeadline);
  auto markets = listSupportedMarkets(app, ctx, network);
  if (!markets) return mktWriteDeferred(w, t, "db_markets", "network_defaults_lookup_failed", start);
  t.mark("db_markets");
  // Reached only after a successful query; a database failure has already been deferred and does
  // not fall back to the setting. With both sources empty the answer carries an empty list.
  if (markets->empty()) {
    auto fromEnv = marketIDEnvList("MARKET_SUPPORTED_MARKETS");
    if (!fromEnv)
      return mktWriteReadError(w, t, "env_defaults", 400, "MARKET_ID_INVALID",
                               "market_id must be lowercase ASCII segments like qor-usdt", Json::array(), start);
    markets = std::move(fromEnv);
  }
  Json list = Json::array();
  for (const auto& id : *markets) list.push_back(id);
  std::string sdk(frame::trimSpace(frame::envString("SDK_URL", "")));
  // An unset or blank SDK_URL takes the built-in address.
  if (sdk.empty()) sdk = std::string(kMarketDefaultSDKURL);
  t.finish("response");
  t.writeHeader(w);
  frame::writeLegacyCompatibleJSON(
      w, 200,
      Json::rec({{"network", network}, {"relay_url", mktRelayURL()}, {"sdk_url", sdk}, {"supported_markets", list}}),
      start);
}

}  // namespace meshd::markets
