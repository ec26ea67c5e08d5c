#include "meshd/blocks/block_bind.h"

#include "meshd/blocks/block_init.h"

#include <chrono>
#include <thread>

#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/transient_db_errors.h"
#include "meshd/frame/zones.h"
#include "meshd/replication/replication.h"
#include "platform/db/param.h"

namespace meshd::blocks {

namespace {

namespace db = platform::db;

constexpr auto kBindDeadline = std::chrono::seconds(5);
constexpr std::string_view kAlreadyBoundCode = "BLOCK_ALREADY_BOUND";
constexpr std::string_view kAlreadyBoundMessage = "block_id уже занят";

std::string alreadyBound() {
  return apiErrorString(kAlreadyBoundCode, kAlreadyBoundMessage);
}

void writeBindError(platform::http::ResponseWriter& w, std::string_view text, frame::Instant start) {
  writeBlockError(w, blockErrorCode(text) == kAlreadyBoundCode ? 409 : 400, text, start);
}

void writeDBError(platform::http::ResponseWriter& w, int status, const platform::Error& err,
                  frame::Instant start) {
  frame::writeJSON(w, status, Json::obj({{"error", err.message()}}), start);
}

void noDatabase(platform::http::ResponseWriter& w, frame::Instant start) {
  frame::writeJSON(w, 503, Json::obj({{"error", "meshd database is not configured"}}), start);
}

constexpr std::string_view kInsertSQL =
    "INSERT INTO blocks_pubkey (id, pub_key, pub_key_algorithm, crypto_profile) VALUES ($1, $2, $3, $4)";

std::vector<db::Param> insertParams(const blockBindInput& in) {
  return {in.NormalizedID, in.PubKey, in.PubKeyAlgorithm, in.CryptoProfile};
}

platform::Status insertBlockPubKey(frame::App& app, const platform::Context& ctx, const blockBindInput& in) {
  // Looked up before the connection is taken; a failed lookup fails the bind.
  auto syncLog = frame::explorerTableLookup(app, ctx, "relay_sync_events");
  if (!syncLog) return std::unexpected(std::move(syncLog.error()));
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = conn->begin(ctx);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto n = tx->exec(ctx, kInsertSQL, insertParams(in)); !n) return std::unexpected(std::move(n.error()));
  if (auto st = appendBlockPubKeyRelaySyncEventTx(ctx, *tx, in, *syncLog); !st) return st;
  return tx->commit(ctx);
}

platform::Result<std::set<std::string>> insertBlockPubKeysBatch(frame::App& app, const platform::Context& ctx,
                                                                const std::vector<blockBindInput>& items) {
  auto syncLog = frame::explorerTableLookup(app, ctx, "relay_sync_events");
  if (!syncLog) return std::unexpected(std::move(syncLog.error()));
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = conn->begin(ctx);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::set<std::string> inserted;
  for (const auto& in : items) {
    auto n = tx->exec(ctx, std::string(kInsertSQL) + " ON CONFLICT (id) DO NOTHING", insertParams(in));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) continue;
    if (auto st = appendBlockPubKeyRelaySyncEventTx(ctx, *tx, in, *syncLog); !st) {
      return std::unexpected(std::move(st.error()));
    }
    inserted.insert(in.NormalizedID);
  }
  if (auto st = tx->commit(ctx); !st) return std::unexpected(std::move(st.error()));
  return inserted;
}

}  // namespace

bool batchHasMoneyFlowSignal(const std::vector<const Json*>& items) {
  static constexpr std::string_view kKeys[] = {"op",
                                               "wallet_id",
                                               "server_wallet_id",
                                               "relay_wallet_id",
                                               "amount",
                                               "relay_amount",
                                               "blocks_count",
                                               "memo",
                                               "microtimestamputc",
                                               "sign",
                                               "sign_relay",
                                               "billing_nonce_id",
                                               "delegate_pubkey",
                                               "delegate_sign",
                                               "delegate_sign_relay",
                                               "commit_hash",
                                               "total_bytes",
                                               "records_count"};
  for (const Json* item : items) {
    if (!item || !item->is_object()) continue;
    for (auto key : kKeys)
      if (!looseText(*item, key).empty()) return true;
  }
  return false;
}

std::string validateBlockID(std::string_view id, const std::optional<std::string>& allowedPrefix) {
  if (!isBlockID(id)) return "block_id должен быть 16 hex-символов (0-9, a-f)";
  if (auto zone = frame::reservedZoneForBlockID(id);
      zone && (!allowedPrefix || *allowedPrefix != zone->prefix)) {
    return "block_id в зарезервированной зоне (" + std::string(zone->prefix) + "*)";
  }
  return {};
}

blockBindInput parseBlockBindInput(size_t index, const Json& item) {
  blockBindInput in;
  in.Index = index;
  in.ID = blockItemID(item, index);
  in.BlockID = looseText(item, "block_id");
  in.PubKey = looseText(item, "pub_key");
  in.PubKeyAlgorithm = looseText(item, "pub_key_algorithm");
  in.CryptoProfile = looseText(item, "crypto_profile");
  if (in.PubKeyAlgorithm.empty()) in.PubKeyAlgorithm = "ML-DSA-65";
  if (in.CryptoProfile.empty()) in.CryptoProfile = "qor-pq-v1";
  in.NormalizedID = frame::asciiLower(in.BlockID);
  auto bad = [&](std::string_view message) {
    in.Error = apiErrorString("BAD_REQUEST", message);
    return in;
  };
  if (in.BlockID.empty() || in.PubKey.empty()) return bad("block_id и pub_key обязательны");
  const bool meta = blockMetaFlag(item) || in.NormalizedID.starts_with("fffc");
  auto zone = frame::allowedReservedZonePrefix(looseText(item, "zone"), meta);
  if (!zone) return bad(zone.error().own_message());
  if (auto msg = validateBlockID(in.NormalizedID, *zone); !msg.empty()) return bad(msg);
  if (!frame::validateMLDSA65PublicKeyTransport(in.PubKeyAlgorithm, in.PubKey)) {
    return bad("pub_key не соответствует algorithm transport");
  }
  in.Valid = true;
  return in;
}

platform::Result<std::set<std::string>> blockIDsInUse(frame::App& app, const platform::Context& ctx,
                                                      const std::vector<std::string>& ids) {
  std::set<std::string> out;
  if (ids.empty()) return out;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->query(ctx,
                          "SELECT id FROM blocks_pubkey WHERE id = ANY($1::varchar[])"
                          " UNION SELECT id FROM blocks WHERE id = ANY($1::varchar[])"
                          " UNION SELECT block_id FROM pre_bind WHERE block_id = ANY($1::varchar[])"
                          " UNION SELECT block_id FROM block_nonce WHERE block_id = ANY($1::varchar[])",
                          {db::array_literal(ids)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("block ids in use"));
  for (auto r : *rows) out.emplace(r.text(0));
  return out;
}

platform::Status appendBlockPubKeyRelaySyncEventTx(const platform::Context& ctx, db::Tx& tx,
                                                   const blockBindInput& in, bool syncLogExists) {
  if (!syncLogExists) return {};
  Json payload = Json::obj({{"source", "block_pubkey"},
                            {"event_type", "block_pubkey_bound"},
                            {"block_id", in.NormalizedID},
                            {"pub_key", in.PubKey},
                            {"pub_key_algorithm", in.PubKeyAlgorithm},
                            {"crypto_profile", in.CryptoProfile}});
  auto id = frame::stablePayloadID("block_pubkey_bound", payload);
  if (!id) return std::unexpected(std::move(id.error()));
  return replication::appendRelaySyncEventTx(ctx, tx, *id, "block_pubkey_bound", payload, "block_pubkey",
                                             in.NormalizedID, *id);
}

bool retryableBlockBindError(const platform::Error& err) {
  return frame::transientDatabaseError(err);
}

platform::Result<std::set<std::string>> insertBlockPubKeysBatchWithRetry(
    frame::App& app, const platform::Context& ctx, const std::vector<blockBindInput>& items) {
  if (items.empty()) return std::set<std::string>{};
  for (int attempt = 1;; ++attempt) {
    auto done = insertBlockPubKeysBatch(app, ctx, items);
    if (done || attempt >= 4 || !retryableBlockBindError(done.error()) || ctx.done()) return done;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(25 * attempt);
    while (std::chrono::steady_clock::now() < until) {
      if (ctx.done()) return platform::fail(platform::ErrorCode::Timeout, "block bind deadline");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void handleBlockBind(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                     frame::Instant start) {
  auto timings = frame::newStageTimings(start);
  auto finish = [&](std::string_view stage) {
    timings.finish(stage);
    timings.writeHeader(w);
  };
  if (batchHasMoneyFlowSignal({&payload})) {
    finish("money_flow_detect");
    return frame::writeMeshdDeferred(w, "money_flow_fields_not_supported_for_bind", start);
  }
  auto in = parseBlockBindInput(0, payload);
  if (!in.Valid) {
    finish("parse");
    return writeBindError(w, in.Error, start);
  }
  timings.mark("parse");
  if (!app.hotPool()) {
    finish("config_check");
    return noDatabase(w, start);
  }
  auto ctx = platform::Context().with_timeout(kBindDeadline);
  auto used = blockIDsInUse(app, ctx, {in.NormalizedID});
  if (!used) {
    finish("db_lookup");
    return writeDBError(w, 500, used.error(), start);
  }
  timings.mark("db_lookup");
  if (used->contains(in.NormalizedID)) {
    finish("response");
    return writeBindError(w, alreadyBound(), start);
  }
  if (auto st = insertBlockPubKey(app, ctx, in); !st) {
    finish("db_insert");
    if (st.error().sqlstate() == "23505") return writeBindError(w, alreadyBound(), start);
    return writeDBError(w, 500, st.error(), start);
  }
  timings.mark("db_insert");
  finish("response");
  frame::writeJSON(w, 200, Json::obj({{"block_id", in.NormalizedID}}), start);
}

void handleBatchBlockBind(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                          frame::Instant start) {
  auto timings = frame::newStageTimings(start);
  auto finish = [&](std::string_view stage) {
    timings.finish(stage);
    timings.writeHeader(w);
  };
  const Json& items = frame::member(payload, "items");
  std::vector<const Json*> list;
  if (items.is_array())
    for (const auto& item : items.as_array()) list.push_back(&item);
  if (batchHasMoneyFlowSignal(list)) {
    finish("money_flow_detect");
    return frame::writeMeshdDeferred(w, "money_flow_fields_not_supported_for_bind", start);
  }
  std::vector<frame::batchResult> results(list.size());
  std::vector<blockBindInput> valid;
  std::set<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    auto& r = results[i];
    if (!list[i]->is_object()) {
      r.ID = Json(std::to_string(i));
      r.Error = kBatchItemNotObject;
      continue;
    }
    auto in = parseBlockBindInput(i, *list[i]);
    r.ID = in.ID;
    if (!in.Valid) {
      r.Error = in.Error;
    } else if (!seen.insert(in.NormalizedID).second) {
      r.Error = alreadyBound();
    } else {
      valid.push_back(std::move(in));
    }
  }
  timings.mark("parse");
  auto answer = [&] {
    Json out = Json::array();
    for (const auto& r : results) out.push_back(r.toJSON());
    finish("response");
    frame::writeJSON(w, 200, Json::obj({{"results", std::move(out)}}), start);
  };
  if (valid.empty()) return answer();
  if (!app.hotPool()) {
    finish("config_check");
    return noDatabase(w, start);
  }
  auto ctx = platform::Context().with_timeout(kBindDeadline);
  std::vector<std::string> ids;
  for (const auto& in : valid) ids.push_back(in.NormalizedID);
  auto used = blockIDsInUse(app, ctx, ids);
  if (!used) {
    finish("db_lookup");
    return writeDBError(w, 500, used.error(), start);
  }
  timings.mark("db_lookup");
  std::vector<blockBindInput> free;
  for (auto& in : valid) {
    if (used->contains(in.NormalizedID)) {
      results[in.Index].Error = alreadyBound();
    } else {
      free.push_back(std::move(in));
    }
  }
  auto inserted = insertBlockPubKeysBatchWithRetry(app, ctx, free);
  if (!inserted) {
    finish("db_insert");
    return writeDBError(w, 500, inserted.error(), start);
  }
  timings.mark("db_insert");
  for (const auto& in : free) {
    auto& r = results[in.Index];
    if (inserted->contains(in.NormalizedID)) {
      r.Success = true;
      r.Data = Json::obj({{"block_id", in.NormalizedID}});
    } else {
      r.Error = alreadyBound();
    }
  }
  answer();
}

}  // namespace meshd::blocks
