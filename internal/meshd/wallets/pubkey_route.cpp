/*
 * Serves one wallet's public signing data out of wallet_keys. The handler checks the wallet_id
 * before it looks for a pool, so a malformed id gets its 400 even with no database configured. A
 * missing row and a blank signing key both come back as an empty optional and share one 404, while
 * a missing pool or a failed lookup is answered through writeMeshdDeferred. On each path the
 * timings are finished and written as a header before the body.
 */
#include "meshd/wallets/pubkey_route.h"

#include <chrono>

#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/frame/text.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/log/log.h"

namespace meshd::wallets {

using platform::json::Json;

namespace {

// One budget for both waiting for a connection and running the query, since both get the same
// context.
constexpr auto kLookupDeadline = std::chrono::milliseconds(1200);

using frame::optionalText;

// SQL NULL becomes nullopt; the query's NULLIF has already turned '' into NULL for the columns
// read this way.
std::optional<std::string> trimmedOrNull(const platform::db::Row& row, int col) {
  if (row.is_null(col)) return std::nullopt;
  return std::string(frame::trimSpace(row.text(col)));
}

}  // namespace

platform::Result<std::optional<walletPubkeyRecord>> fetchWalletPubkeyRecord(frame::App& app,
                                                                            const platform::Context& ctx,
                                                                            std::string_view walletID) {
  auto* pool = app.hotPool();
  // The handler tests this too, but other callers of the function may not.
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "wallet pubkey: no database");
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("wallet pubkey"));
  auto rows = conn->query(ctx,
                          "SELECT COALESCE(sign_public_key, ''),"
                          " COALESCE(NULLIF(sign_public_key_algorithm, ''), 'ML-DSA-65'),"
                          " NULLIF(crypto_profile, ''), NULLIF(kem_public_key, '')"
                          " FROM wallet_keys WHERE wallet_id = $1 LIMIT 1",
                          {walletID});
  if (!rows) return platform::fail(std::move(rows.error()).wrap("wallet pubkey"));
  if (rows->empty()) return std::optional<walletPubkeyRecord>();
  auto row = (*rows)[0];
  // COALESCE has turned a NULL key into '', so this one test covers NULL, '' and spaces. Trimming
  // serves the test only: the key is returned as stored.
  if (frame::trimSpace(row.text(0)).empty()) return std::optional<walletPubkeyRecord>();
  return walletPubkeyRecord{std::string(row.text(0)), std::string(row.text(1)), trimmedOrNull(row, 2),
                            trimmedOrNull(row, 3)};
}

void handleWalletPubkey(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                        frame::Instant start) {
  frame::stageTimings timings(start);
  auto answer = [&](std::string_view lastStage, int status, const Json& body) {
    timings.finish(lastStage);
    timings.writeHeader(w);
    frame::writeJSON(w, status, body, start);
  };

  // The trimmed id is the one validated, looked up and echoed in the 200 body.
  const std::string walletID(
      frame::trimSpace(frame::valueToLegacyString(frame::member(payload, "wallet_id"))));
  if (walletID.empty()) return answer("parse", 400, Json::obj({{"error", "wallet_id обязателен"}}));
  if (!isWalletID(walletID)) {
    return answer("parse", 400,
                  Json::obj({{"error", "wallet_id должен содержать 32 латинских букв или цифр"}}));
  }
  timings.mark("parse");
  if (!app.hotPool()) {
    timings.finish("config_check");
    timings.writeHeader(w);
    return frame::writeMeshdDeferred(w, "database_not_configured", start);
  }

  auto record = fetchWalletPubkeyRecord(app, platform::Context().with_timeout(kLookupDeadline), walletID);
  // Two levels to tell apart: !record is a lookup that failed, !*record below is one that worked
  // but found no usable key.
  if (!record) {
    platform::log::warn("wallet pubkey lookup failed",
                        {{"wallet_id", walletID}, {"error", record.error().message()}});
    timings.finish("db_lookup");
    timings.writeHeader(w);
    return frame::writeMeshdDeferred(w, "wallet_pubkey_lookup_failed", start);
  }
  timings.mark("db_lookup");
  if (!*record) {
    return answer("response", 404,
                  Json::obj({{"error", "Кошелёк не зарегистрирован или sign_public_key отсутствует"}}));
  }
  answer("response", 200,
         Json::obj({
             {"wallet_id", walletID},
             {"sign_public_key", (*record)->SignPublicKey},
             {"sign_public_key_algorithm", (*record)->SignAlgorithm},
             {"crypto_profile", optionalText((*record)->CryptoProfile)},
             {"wallet_public_key_mlkem768", optionalText((*record)->KEMPublicKey)},
         }));
}

}  // namespace meshd::wallets
