#include "meshd/blocks/block_commit.h"

#include <chrono>

#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/response_writers.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "platform/crypto/digest.h"
#include "platform/db/tx.h"

namespace meshd::blocks {

namespace {

namespace db = platform::db;

constexpr auto kCommitDeadline = std::chrono::milliseconds(2500);

std::string notFound() {
  return apiErrorString("BLOCK_NOT_FOUND", "block_id не найден");
}

int blockCommitStatus(std::string_view text) {
  auto code = blockErrorCode(text);
  if (code == "BLOCK_NOT_FOUND") return 404;
  if (code == "SIGNATURE_INVALID") return 403;
  return 400;
}

platform::Result<std::string> randomHex8() {
  auto b = platform::crypto::randomBytes(8);
  if (!b) return std::unexpected(std::move(b.error()));
  return platform::crypto::hexEncode(platform::crypto::ByteView(*b));
}

// The balance of the wallet the request names: null without one, false for a
// malformed or unknown wallet, null when the read fails.
Json blockCommitBalance(frame::App& app, const platform::Context& ctx, const Json& body) {
  std::string id(frame::trimSpace(frame::valueToLegacyString(frame::member(body, "wallet_id"))));
  if (id.empty()) return Json();
  if (!isWalletID32(id)) return Json(false);
  auto balance = ledger::walletLedgerRepository(app)->GetBalance(ctx, id);
  if (!balance) {
    if (ledger::isLedgerError(balance.error(), ledger::ledgerWalletNotFoundError())) return Json(false);
    return Json();
  }
  return Json(frame::formatUnitsToDecimal9(balance->TotalUnits));
}

struct commitOutcome {
  std::vector<std::string> Errors;    // per item, empty when it passed
  std::vector<std::string> NonceIDs;  // per item, empty when not stored
  std::string Fatal;
  std::string FatalStage;
};

// Lookup, one verification batch and one storing transaction for the valid
// items; each item gets an error or a nonce id.
commitOutcome commitItems(frame::App& app, const platform::Context& ctx, std::vector<blockCommitInput>& items,
                          frame::stageTimings& timings) {
  commitOutcome out;
  out.Errors.resize(items.size());
  out.NonceIDs.resize(items.size());
  std::vector<std::string> ids;
  for (const auto& in : items) {
    if (in.Valid && std::find(ids.begin(), ids.end(), in.NormalizedID) == ids.end())
      ids.push_back(in.NormalizedID);
  }
  if (ids.empty()) return out;
  auto keys = fetchBlockPubKeyRecords(app, ctx, ids);
  if (!keys) return {{}, {}, "block_pubkey_lookup_failed", "db_lookup"};
  timings.mark("db_lookup");
  std::vector<traffic::mldsaVerifyItem> checks;
  std::vector<size_t> owners;
  for (size_t i = 0; i < items.size(); ++i) {
    auto& in = items[i];
    if (!in.Valid) continue;
    auto key = keys->find(in.NormalizedID);
    if (key == keys->end()) {
      out.Errors[i] = notFound();
      continue;
    }
    auto built = buildCommitVerifyItem(key->second, in);
    if (!built.Item) {
      out.Errors[i] =
          built.Reason == "bad_pubkey" ? std::string("Некорректный pub_key блока") : signatureInvalid();
      continue;
    }
    checks.push_back(std::move(*built.Item));
    owners.push_back(i);
  }
  if (!checks.empty()) {
    auto verified = traffic::verifyMLDSA65Batch(app, ctx, checks);
    if (!verified || verified->size() != checks.size()) return {{}, {}, "pq_verify_failed", "pq_verify"};
    timings.mark("pq_verify");
    for (size_t k = 0; k < owners.size(); ++k)
      if (!(*verified)[k]) out.Errors[owners[k]] = signatureInvalid();
  }
  std::vector<const blockCommitInput*> store;
  std::vector<size_t> stored;
  for (size_t k = 0; k < owners.size(); ++k) {
    if (!out.Errors[owners[k]].empty()) continue;
    store.push_back(&items[owners[k]]);
    stored.push_back(owners[k]);
  }
  auto nonceIDs = insertBlockCommitRows(app, ctx, store);
  if (!nonceIDs) return {{}, {}, "block_nonce_insert_failed", "db_insert"};
  timings.mark("db_insert");
  for (size_t k = 0; k < stored.size(); ++k) out.NonceIDs[stored[k]] = (*nonceIDs)[k];
  return out;
}

}  // namespace

blockCommitInput parseBlockCommitInput(size_t index, const Json& item) {
  blockCommitInput in;
  in.Index = index;
  in.ID = blockItemID(item, index);
  in.BlockID = std::string(frame::trimSpace(frame::valueToLegacyString(frame::member(item, "block_id"))));
  in.NormalizedID = frame::asciiLower(in.BlockID);
  in.Nonce = frame::valueToLegacyString(frame::member(item, "nonce"));
  in.Signature = std::string(frame::trimSpace(frame::valueToLegacyString(frame::member(item, "signature"))));
  if (in.BlockID.empty() || in.Nonce.empty() || in.Signature.empty()) {
    in.Error = apiErrorString("BAD_REQUEST", "block_id, nonce и signature обязательны");
    return in;
  }
  if (blockCommitHasBillingSignal(item)) {
    auto billing = parseBlockCommitBilling(item);
    if (!billing.Message.empty()) {
      in.Error = apiErrorString("BAD_REQUEST", billing.Message);
      return in;
    }
    // The order is charged later without its signatures being sent again: it
    // must be fresh when it arrives, as a nonce purchase is.
    if (!blockBillingWithinWindow(billing.Billing.MicrotimestampUTC)) {
      in.Error = apiErrorString("BAD_REQUEST", kBillingSignatureExpired);
      return in;
    }
    in.Billing = std::move(billing.Billing);
  }
  in.Valid = true;
  return in;
}

traffic::Bytes blockCommitMessage(std::string_view normalizedID, std::string_view nonce) {
  std::string text = std::string(normalizedID) + std::string(nonce);
  auto d = platform::crypto::sha3_512(std::string_view(text));
  return traffic::Bytes(d.begin(), d.end());
}

commitVerifyItem buildCommitVerifyItem(const blockPubKeyRecord& key, const blockCommitInput& in) {
  auto pk = key.decodedKey();
  if (!pk) return {std::nullopt, "bad_pubkey"};
  auto sig = traffic::decodeMLDSATransport(in.Signature);
  if (!sig) return {std::nullopt, "bad_signature"};
  return {traffic::mldsaVerifyItem{blockCommitMessage(in.NormalizedID, in.Nonce), std::move(*sig),
                                   std::move(*pk)},
          ""};
}

platform::Result<std::vector<std::string>> insertBlockCommitRows(
    frame::App& app, const platform::Context& ctx, const std::vector<const blockCommitInput*>& items) {
  std::vector<std::string> nonceIDs;
  if (items.empty()) return nonceIDs;
  for (size_t i = 0; i < items.size(); ++i) {
    auto id = randomHex8();
    if (!id) return std::unexpected(std::move(id.error()));
    nonceIDs.push_back(std::move(*id));
  }
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = conn->begin(ctx);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::string sql = "INSERT INTO block_nonce (nonce_id, block_id, nonce, created) VALUES ";
  std::vector<db::Param> params;
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t p = params.size();
    sql += (i ? ", " : "") + ("($" + std::to_string(p + 1) + ", $" + std::to_string(p + 2) + ", $" +
                              std::to_string(p + 3) + ", CURRENT_TIMESTAMP)");
    params.emplace_back(nonceIDs[i]);
    params.emplace_back(items[i]->NormalizedID);
    params.emplace_back(items[i]->Nonce);
  }
  if (auto n = tx->exec(ctx, sql, params); !n)
    return std::unexpected(std::move(n.error()).wrap("block nonce insert"));
  sql =
      "INSERT INTO block_nonce_billing (nonce_id, block_id, op, wallet_id, server_wallet_id, relay_wallet_id,"
      " server_amount, relay_amount, blocks_count, memo, microtimestamputc, sign_hex, sign_relay_hex, "
      "created_at)"
      " VALUES ";
  params.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i]->Billing) continue;
    const auto& b = *items[i]->Billing;
    const size_t p = params.size();
    auto at = [&](size_t k) { return "$" + std::to_string(p + k); };
    sql += (p ? ", (" : "(") + at(1) + ", " + at(2) + ", " + at(3) + ", " + at(4) + ", " + at(5) + ", " +
           at(6) + ", " + at(7) + "::numeric, " + at(8) + "::numeric, " + at(9) + "::integer, NULLIF(" +
           at(10) + ", ''), " + at(11) + "::bigint, " + at(12) + ", " + at(13) + ", CURRENT_TIMESTAMP)";
    for (std::string_view v :
         {std::string_view(nonceIDs[i]), std::string_view(items[i]->NormalizedID), std::string_view(b.Op),
          std::string_view(b.WalletID), std::string_view(b.ServerWalletID), std::string_view(b.RelayWalletID),
          std::string_view(b.ServerAmount), std::string_view(b.RelayAmount)})
      params.emplace_back(std::string(v));
    params.emplace_back(b.BlocksCount);
    params.emplace_back(b.Memo);
    params.emplace_back(b.MicrotimestampUTC);
    params.emplace_back(b.Sign);
    params.emplace_back(b.SignRelay);
  }
  if (!params.empty()) {
    if (auto n = tx->exec(ctx, sql, params); !n) {
      return std::unexpected(std::move(n.error()).wrap("block nonce billing insert"));
    }
  }
  if (auto st = tx->commit(ctx); !st) return std::unexpected(std::move(st.error()));
  return nonceIDs;
}

void handleBlockCommit(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                       frame::Instant start) {
  auto timings = frame::newStageTimings(start);
  auto in = parseBlockCommitInput(0, payload);
  if (!in.Valid) {
    timings.finish("parse");
    timings.writeHeader(w);
    return writeBlockError(w, blockCommitStatus(in.Error), in.Error, start);
  }
  timings.mark("parse");
  if (!app.hotPool()) {
    return writeBlockDeferred(w, timings, "config_check", "database_not_configured", start);
  }
  auto ctx = platform::Context().with_timeout(kCommitDeadline);
  std::vector<blockCommitInput> items{std::move(in)};
  auto done = commitItems(app, ctx, items, timings);
  if (!done.Fatal.empty()) {
    return writeBlockDeferred(w, timings, done.FatalStage, done.Fatal, start);
  }
  timings.finish("response");
  timings.writeHeader(w);
  if (!done.Errors[0].empty())
    return writeBlockError(w, blockCommitStatus(done.Errors[0]), done.Errors[0], start);
  Json body = Json::obj({{"nonce_id", done.NonceIDs[0]}, {"balance", blockCommitBalance(app, ctx, payload)}});
  frame::writeJSONWithTimings(w, 200, body, start, &timings);
}

void handleBatchBlockCommit(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                            frame::Instant start) {
  auto timings = frame::newStageTimings(start);
  if (!app.hotPool()) {
    return writeBlockDeferred(w, timings, "config_check", "database_not_configured", start);
  }
  const Json& list = frame::member(payload, "items");
  std::vector<blockCommitInput> items;
  std::vector<frame::batchResult> results;
  if (list.is_array()) {
    size_t index = 0;
    for (const auto& item : list.as_array()) {
      frame::batchResult r;
      if (!item.is_object()) {
        r.ID = Json(std::to_string(index));
        r.Error = kBatchItemNotObject;
        blockCommitInput none;
        none.Index = index;
        items.push_back(std::move(none));
      } else {
        items.push_back(parseBlockCommitInput(index, item));
        r.ID = items.back().ID;
        r.Error = items.back().Error;
      }
      results.push_back(std::move(r));
      ++index;
    }
  }
  timings.mark("parse");
  auto ctx = platform::Context().with_timeout(kCommitDeadline);
  auto done = commitItems(app, ctx, items, timings);
  if (!done.Fatal.empty()) {
    return writeBlockDeferred(w, timings, done.FatalStage, done.Fatal, start);
  }
  Json out = Json::array();
  for (size_t i = 0; i < results.size(); ++i) {
    auto& r = results[i];
    if (i < done.Errors.size() && !done.Errors[i].empty()) r.Error = done.Errors[i];
    if (i < done.NonceIDs.size() && !done.NonceIDs[i].empty()) {
      r.Success = true;
      r.Data = Json::obj({{"nonce_id", done.NonceIDs[i]}});
    }
    out.push_back(r.toJSON());
  }
  timings.finish("response");
  timings.writeHeader(w);
  frame::writeJSONWithTimings(w, 200, Json::obj({{"results", std::move(out)}}), start, &timings);
}

}  // namespace meshd::blocks
