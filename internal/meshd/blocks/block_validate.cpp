/*
 * Spends committed block nonces: a validate proves with an ML-DSA signature that it holds the
 * block's key, and its nonce row is then deleted and any billing charged. Both handlers run
 * validateItems, which looks up the pairs in one query, verifies the signatures in one batch and
 * only then consumes, so a bad signature leaves the nonce in place. Records, answers and refusals
 * are joined through blockValidateKey. One deadline spans these steps, except that a committed
 * certified charge moves the remaining work to a grace deadline.
 */
#include "meshd/blocks/block_validate.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/ledger_errors.h"
#include "platform/crypto/digest.h"
#include "platform/db/param.h"

namespace meshd::blocks {

namespace {

namespace db = platform::db;
using Clock = std::chrono::steady_clock;

// 360 seconds, or six minutes, in the microsecond unit of CreatedMicro.
constexpr int64_t kNonceLifetimeMicro = 360'000'000;

std::string nonceInvalid() {
  return apiErrorString("NONCE_INVALID", "Nonce не найден");
}

// Picks the HTTP status from the code inside the error text. Text without a code, such as the bad
// pub_key message, gives an empty code and so 400.
int blockValidateStatus(std::string_view text) {
  const std::string code = blockErrorCode(text);
  if (code == "NO_RIGHTS" || code == "SIGNATURE_INVALID") return 403;
  if (code == "NONCE_EXPIRED" || code == "NONCE_INVALID" || code == "BLOCK_NOT_FOUND") return 404;
  if (code == "blocked_by_policy") return 409;
  if (code == "INSUFFICIENT_FUNDS") return 402;
  return 400;
}

// Wall-clock time, because it is compared with the creation time stored in the database. The
// steady clock used for the retry waits has no relation to that epoch.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a consume left for each selected pair: its answer, or its billing's refusal.
struct consumeResult {
  // Both maps are keyed by blockValidateKey. A selected pair found in neither had no nonce row
  // left to delete, and validateItems answers it as NONCE_INVALID.
  std::map<std::string, Json> Answers;
  std::map<std::string, std::string> UserErrors;
};

// Sees billing sent with the request as well as stored billing, since validateItems copies the
// former into the record before consuming.
bool allNoBilling(const std::vector<const blockValidateInput*>& selected,
                  const std::map<std::string, blockValidateRecord>& records) {
  for (const auto* in : selected) {
    auto it = records.find(blockValidateKey(in->NonceID, in->NormalizedID));
    if (it != records.end() && it->second.Billing) return false;
  }
  return true;
}

// Deletes the whole selection in one statement, with no explicit transaction or savepoints.
// RETURNING lists the rows this call really removed, so a pair spent by someone else simply gets
// no answer. The two arrays are matched by position and must stay equally long.
platform::Result<consumeResult> consumeFast(frame::App& app, const platform::Context& ctx,
                                            const std::vector<const blockValidateInput*>& selected) {
  std::vector<std::string> nonces, blocks;
  for (const auto* in : selected) {
    nonces.push_back(in->NonceID);
    blocks.push_back(in->NormalizedID);
  }
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->query(ctx,
                          "DELETE FROM block_nonce WHERE (nonce_id, block_id) IN"
                          " (SELECT * FROM unnest($1::text[], $2::text[])) RETURNING nonce_id, block_id",
                          {db::array_literal(nonces), db::array_literal(blocks)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("block nonce consume"));
  consumeResult out;
  for (auto r : *rows) out.Answers[blockValidateKey(r.text(0), r.text(1))] = Json::obj({{"status", "ok"}});
  return out;
}

platform::Status execStep(const platform::Context& ctx, db::Tx& tx, std::string_view sql) {
  auto n = tx.exec(ctx, sql);
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

// The longest deadline a validate can have: how long a charge that has
// committed is given to be recorded, whatever the request had left.
constexpr auto kCommittedChargeGrace = std::chrono::milliseconds(4200);

// Once a certified charge has committed (in the engine's own transaction),
// the rest of the work goes on under `grace`, a deadline of its own that
// starts then, rather than being lost to the request's: the charge is
// recorded and answered as what it is.
platform::Result<consumeResult> consumeOnce(frame::App& app, const platform::Context& requestCtx,
                                            std::optional<platform::Context>& grace,
                                            const std::vector<const blockValidateInput*>& selected,
                                            const std::map<std::string, blockValidateRecord>& records) {
  // An earlier attempt may already have started the grace deadline, in which case this one runs
  // under it from its first statement.
  const platform::Context* current = grace ? &*grace : &requestCtx;
  if (selected.empty()) return consumeResult{};
  if (frame::envBool("RELAY_BLOCK_VALIDATE_NO_BILLING_FAST_PATH", false) && allNoBilling(selected, records)) {
    return consumeFast(app, *current, selected);
  }
  auto conn = app.hotPool()->acquire(*current);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Under Serializable a conflict with a concurrent transaction surfaces as an error with SQLSTATE
  // 40001, which consumeWithRetry answers by running the whole function again.
  auto tx = conn->begin(*current, db::TxOptions{db::IsolationLevel::Serializable});
  if (!tx) return std::unexpected(std::move(tx.error()));
  consumeResult out;
  for (const auto* in : selected) {
    const std::string key = blockValidateKey(in->NonceID, in->NormalizedID);
    auto rec = records.find(key);
    const blockValidateBilling* billing =
        rec != records.end() && rec->second.Billing ? &*rec->second.Billing : nullptr;
    // Only billed items need a savepoint: it lets a refused charge undo its own nonce delete
    // without losing the other items of the transaction.
    if (billing) {
      if (auto st = execStep(*current, *tx, "SAVEPOINT block_validate_item"); !st)
        return std::unexpected(std::move(st.error()));
    }
    // The nonce is this item's before anything is charged for it.
    auto gone = tx->exec(*current, "DELETE FROM block_nonce WHERE nonce_id = $1 AND block_id = $2",
                         {in->NonceID, in->NormalizedID});
    if (!gone) return std::unexpected(std::move(gone.error()).wrap("block nonce consume"));
    // The row was there at lookup but is gone now, so another validate spent it. Nothing is
    // charged and no answer is recorded.
    if (*gone == 0) {
      if (billing) {
        if (auto st = execStep(*current, *tx, "ROLLBACK TO SAVEPOINT block_validate_item"); !st) {
          return std::unexpected(std::move(st.error()));
        }
      }
      continue;
    }
    Json answer = Json::obj({{"status", "ok"}});
    if (billing) {
      auto charge = chargeBlockValidateBillingTx(app, *current, *tx, *billing, &grace, kCommittedChargeGrace);
      // A technical error abandons the whole transaction before its commit, unlike a UserError,
      // which concerns this item alone.
      if (!charge) return std::unexpected(std::move(charge.error()));
      // The charge may have set the grace deadline. Later statements, the commit included, must
      // use it, or the request's expiry could lose the record of a committed charge.
      if (grace) current = &*grace;
      if (!charge->UserError.empty()) {
        // Refused: the nonce stays for a corrected validate.
        if (auto st = execStep(*current, *tx, "ROLLBACK TO SAVEPOINT block_validate_item"); !st) {
          return std::unexpected(std::move(st.error()));
        }
        out.UserErrors[key] = charge->UserError;
        continue;
      }
      if (auto st = execStep(*current, *tx, "RELEASE SAVEPOINT block_validate_item"); !st) {
        return std::unexpected(std::move(st.error()));
      }
      // The charge's fields are merged into the answer beside "status"; a field of the same name
      // replaces the one already there.
      if (charge->Meta.is_object())
        for (const auto& [k, v] : charge->Meta.as_object()) answer[k] = v;
    }
    out.Answers[key] = std::move(answer);
  }
  // The deletes of all items become final together. Returning the answers before this point would
  // report nonces as spent that a failed commit leaves in place.
  if (auto st = tx->commit(*current); !st) return std::unexpected(std::move(st.error()));
  return out;
}

platform::Result<consumeResult> consumeWithRetry(frame::App& app, const platform::Context& ctx,
                                                 const std::vector<const blockValidateInput*>& selected,
                                                 const std::map<std::string, blockValidateRecord>& records) {
  int attempts = 1;
  if (frame::envBool("RELAY_BLOCK_VALIDATE_TX_RETRY", true)) {
    // Clamped to 1..64, so a setting of 0 still makes one attempt. With retries switched off the
    // count stays at 1.
    attempts = static_cast<int>(
        std::clamp<int64_t>(frame::envInt("RELAY_BLOCK_VALIDATE_TX_RETRY_ATTEMPTS", 4), 1, 64));
  }
  // A certified charge commits in its own transaction: once one did, the
  // attempts go on under the grace deadline that started then, so that a
  // charge that committed is recorded and answered as charged.
  std::optional<platform::Context> grace;
  for (int i = 0;; ++i) {
    auto done = consumeOnce(app, ctx, grace, selected, records);
    if (done) return done;
    const std::string& state = done.error().sqlstate();
    // In PostgreSQL 40001 is a serialization failure and 40P01 a deadlock; both can succeed when
    // the transaction is repeated. Other errors go back at once.
    if (attempts == 1 || (state != "40001" && state != "40P01")) return done;
    // The wait grows by 2 ms per attempt: 2, 4, 6 and so on, capped at 50 ms from the 25th.
    const auto until = Clock::now() + std::chrono::milliseconds(std::min((i + 1) * 2, 50));
    const platform::Context& waitCtx = grace ? *grace : ctx;
    // Sleeps in slices of half a millisecond so that an expired deadline ends the wait early.
    while (Clock::now() < until) {
      if (waitCtx.done())
        return platform::fail(platform::ErrorCode::Timeout, "block validate deadline exceeded");
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (i + 1 >= attempts) return done;
  }
}

struct validateOutcome {
  std::vector<std::string> Errors;  // per item
  std::vector<Json> Answers;        // per item, null when none
  std::string Fatal, FatalStage;
  std::optional<platform::Error> Backend;
};

// Works on the batch as a whole. Errors and Answers run parallel to items, while Fatal or Backend
// means the request failed as a whole and the per-item results are not to be used.
validateOutcome validateItems(frame::App& app, std::vector<blockValidateInput>& items,
                              frame::stageTimings& timings) {
  validateOutcome out;
  out.Errors.resize(items.size());
  out.Answers.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) out.Errors[i] = items[i].Error;
  std::vector<std::string> nonceIDs, blockIDs;
  std::set<std::string> pairs;
  for (const auto& in : items) {
    // A pair repeated in the batch is looked up once; the repeat itself is settled at selection
    // below. Both arrays grow together, as the query matches them by position.
    if (in.Valid && pairs.insert(blockValidateKey(in.NonceID, in.NormalizedID)).second) {
      nonceIDs.push_back(in.NonceID);
      blockIDs.push_back(in.NormalizedID);
    }
  }
  // With no valid item the parse errors are the full answer, and the database is not asked.
  if (nonceIDs.empty()) return out;
  // The timeout starts here and is shared by lookup, verification and consume, so a slow early
  // step leaves less for the later ones.
  auto ctx = platform::Context().with_timeout(blockValidateTimeout());
  auto fetched = fetchBlockValidateRecords(app, ctx, nonceIDs, blockIDs);
  if (!fetched) {
    out.Fatal = "block_validate_lookup_failed";
    out.FatalStage = "db_lookup";
    return out;
  }
  timings.mark("db_lookup");
  auto& records = *fetched;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& in = items[i];
    if (!in.Valid || !in.Billing) continue;
    if (in.Billing->Stale) {
      // Old signatures charge nothing new; the resend of a charge that
      // committed is answered as that charge.
      auto charged = blockValidateBillingCharged(app, ctx, *in.Billing);
      if (!charged) {
        out.Fatal = "block_validate_lookup_failed";
        out.FatalStage = "db_lookup";
        return out;
      }
      if (!*charged) {
        out.Errors[i] = apiErrorString("BAD_REQUEST", kBillingSignatureExpired);
        continue;
      }
    }
    auto it = records.find(blockValidateKey(in.NonceID, in.NormalizedID));
    // Billing stored with the commit takes precedence; the request's order is used only if the
    // record has none. Placing it in the record lets the signature checks and the consume treat
    // both kinds alike.
    if (it == records.end() || it->second.Billing) continue;
    it->second.Billing = in.Billing;
    it->second.Billing->BlockID = in.NormalizedID;
    it->second.HasBilling = true;
  }

  std::vector<traffic::mldsaVerifyItem> checks;
  std::vector<size_t> owners;
  std::vector<size_t> billed;
  const int64_t oldest = nowMicros() - kNonceLifetimeMicro;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& in = items[i];
    // Skips items that already have an error, so the first one found is kept. The order of the
    // tests below therefore decides which error a caller sees.
    if (!in.Valid || !out.Errors[i].empty()) continue;
    auto it = records.find(blockValidateKey(in.NonceID, in.NormalizedID));
    // The lookup returns a row for a requested pair even when no nonce matches it, so finding the
    // record is not enough and HasNonce must be tested too.
    if (it == records.end() || !it->second.HasNonce) {
      out.Errors[i] = nonceInvalid();
      continue;
    }
    const auto& rec = it->second;
    if (rec.CreatedMicro < oldest) {
      out.Errors[i] = apiErrorString("NONCE_EXPIRED", "nonce_id истёк по TTL");
      continue;
    }
    if (!rec.HasPubKey) {
      out.Errors[i] = apiErrorString("BLOCK_NOT_FOUND", "block_id не найден");
      continue;
    }
    auto pk = rec.Key.decodedKey();
    if (!pk) {
      out.Errors[i] = "Некорректный pub_key блока";
      continue;
    }
    auto sig = traffic::decodeMLDSATransport(in.Signature);
    if (!sig) {
      out.Errors[i] = signatureInvalid();
      continue;
    }
    checks.push_back(
        {blockValidateMessage(in.NormalizedID, in.NonceID, rec.Nonce), std::move(*sig), std::move(*pk)});
    // checks[k] belongs to items[owners[k]], so the two vectors must always be extended together.
    owners.push_back(i);
    if (rec.Billing) billed.push_back(i);
  }
  if (!billed.empty()) {
    // Payer keys are fetched once for the billed items of the batch rather than once per item.
    std::vector<std::string> payers;
    for (size_t i : billed) {
      payers.push_back(
          records.at(blockValidateKey(items[i].NonceID, items[i].NormalizedID)).Billing->Order.WalletID);
    }
    auto keys = wallets::fetchWalletSigningRecords(app, ctx, payers);
    if (!keys) {
      out.Fatal = "block_validate_lookup_failed";
      out.FatalStage = "db_wallet_keys";
      return out;
    }
    for (size_t i : billed) {
      auto legs = blockValidateBillingChecks(
          *records.at(blockValidateKey(items[i].NonceID, items[i].NormalizedID)).Billing, *keys);
      // The item's block signature is already queued and is still verified, but this error stays
      // because the results below fill only empty ones.
      if (!legs.Error.empty()) {
        out.Errors[i] = legs.Error;
        continue;
      }
      for (auto& leg : legs.Items) {
        checks.push_back(std::move(leg));
        owners.push_back(i);
      }
    }
  }
  if (!checks.empty()) {
    auto verified = traffic::verifyMLDSA65Batch(app, ctx, checks);
    // The verdicts are matched by position, so a result of another length could pin one item's
    // verdict on another. The whole request is deferred instead.
    if (!verified || verified->size() != checks.size()) {
      out.Fatal = "pq_verify_failed";
      out.FatalStage = "pq_verify";
      return out;
    }
    timings.mark("pq_verify");
    // An item passes only if each of its checks does. With owners 0, 0, 1 and verdicts true,
    // false, true, item 0 gets SIGNATURE_INVALID and item 1 goes on.
    for (size_t k = 0; k < owners.size(); ++k)
      if (!(*verified)[k] && out.Errors[owners[k]].empty()) out.Errors[owners[k]] = signatureInvalid();
  }

  std::vector<const blockValidateInput*> selected;
  std::set<std::string> taken;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& in = items[i];
    if (!in.Valid) continue;
    const std::string key = blockValidateKey(in.NonceID, in.NormalizedID);
    // A nonce can be spent once, so the first error-free item takes the pair. If items 0 and 1
    // share one and both are good, item 1 gets NONCE_INVALID; if item 0 has failed, item 1 may
    // still take it.
    if (taken.contains(key)) {
      out.Errors[i] = nonceInvalid();
      continue;
    }
    if (!out.Errors[i].empty()) continue;
    taken.insert(key);
    // Stores a pointer into items, so that vector must not grow or be reordered until the results
    // have been read.
    selected.push_back(&in);
  }
  auto consumed = consumeWithRetry(app, ctx, selected, records);
  if (!consumed) {
    out.Backend = consumed.error();
    return out;
  }
  timings.mark("db_consume");
  for (const auto* in : selected) {
    const std::string key = blockValidateKey(in->NonceID, in->NormalizedID);
    if (auto e = consumed->UserErrors.find(key); e != consumed->UserErrors.end()) {
      // Index is used as the position in the output vectors, so it must equal the item's place in
      // items. Both handlers number them that way.
      out.Errors[in->Index] = e->second;
    } else if (auto a = consumed->Answers.find(key); a != consumed->Answers.end()) {
      out.Answers[in->Index] = a->second;
    } else {
      out.Errors[in->Index] = nonceInvalid();
    }
  }
  return out;
}

// Answers 503 and marks the failure as retryable. Details that are not an object are replaced by
// an empty one so that the two fields can be added.
void writeBackendError(platform::http::ResponseWriter& w, const platform::Error& err, frame::Instant start,
                       const frame::stageTimings& timings) {
  Json details = ledger::walletLedgerApplyErrorDetails(err);
  if (!details.is_object()) details = Json::object();
  details["retryable"] = true;
  details["operation"] = "block_validate";
  ledger::writeWalletLedgerError(w, 503, "LEDGER_BACKEND_UNAVAILABLE",
                                 "block validation backend is temporarily unavailable", details, start,
                                 &timings);
}

// Answers a whole-request failure; false when there is none.
bool answeredFailure(platform::http::ResponseWriter& w, validateOutcome& done, frame::stageTimings& timings,
                     frame::Instant start) {
  if (!done.Fatal.empty()) {
    writeBlockDeferred(w, timings, done.FatalStage, done.Fatal, start);
    return true;
  }
  if (done.Backend) {
    timings.finish("db_consume");
    timings.writeHeader(w);
    writeBackendError(w, *done.Backend, start, timings);
    return true;
  }
  return false;
}

}  // namespace

// The NUL separator keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise
// give the same key. Lower-casing the block id lets differently cased spellings meet in one entry.
std::string blockValidateKey(std::string_view nonceID, std::string_view blockID) {
  std::string k(nonceID);
  k.push_back('\0');
  k.append(frame::asciiLower(blockID));
  return k;
}

std::chrono::nanoseconds blockValidateTimeout() {
  auto d = frame::envDuration("RELAY_BLOCK_VALIDATE_TIMEOUT", std::chrono::milliseconds(4200));
  // Holds the setting within 0.5 to 4.2 seconds: 100 ms becomes 500 ms and 10 s becomes 4200 ms.
  // The grace period above equals the upper bound, so the two should change together.
  return std::clamp<std::chrono::nanoseconds>(d, std::chrono::milliseconds(500),
                                              std::chrono::milliseconds(4200));
}

traffic::Bytes blockValidateMessage(std::string_view normalizedID, std::string_view nonceID,
                                    std::string_view nonce) {
  // The signer must hash the same bytes: lower-cased block id, nonce id, then the stored nonce,
  // with nothing between them. Changing the order or case here would make existing clients'
  // signatures fail.
  std::string text = std::string(normalizedID) + std::string(nonceID) + std::string(nonce);
  auto d = platform::crypto::sha3_512(std::string_view(text));
  return traffic::Bytes(d.begin(), d.end());
}

blockValidateInput parseBlockValidateInput(size_t index, const Json& item) {
  blockValidateInput in;
  in.Index = index;
  in.ID = blockItemID(item, index);
  in.BlockID = looseText(item, "block_id");
  in.NormalizedID = frame::asciiLower(in.BlockID);
  in.NonceID = looseText(item, "nonce_id");
  in.Signature = looseText(item, "signature");
  auto billing = parseBlockValidateBilling(item);
  in.Billing = std::move(billing.Billing);
  // Missing fields are reported ahead of a billing problem. Billing may be set on an item that is
  // not Valid, so callers test Valid first.
  if (in.BlockID.empty() || in.NonceID.empty() || in.Signature.empty()) {
    in.Error = apiErrorString("BAD_REQUEST", "block_id, nonce_id и signature обязательны");
  } else if (!billing.Message.empty()) {
    in.Error = apiErrorString("BAD_REQUEST", billing.Message);
  } else {
    in.Valid = true;
  }
  return in;
}

platform::Result<std::map<std::string, blockValidateRecord>> fetchBlockValidateRecords(
    frame::App& app, const platform::Context& ctx, const std::vector<std::string>& nonceIDs,
    const std::vector<std::string>& blockIDs) {
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Starts from the requested pairs and uses left joins, so a missing nonce, billing or key shows
  // up as a false flag instead of a lost row. COALESCE fills in the columns of absent rows, which
  // makes those flags the only sign of absence.
  auto rows = conn->query(
      ctx,
      "SELECT r.nonce_id, r.block_id, COALESCE(n.nonce, ''),"
      " COALESCE((extract(epoch FROM n.created) * 1000000)::bigint, 0), n.nonce_id IS NOT NULL,"
      " b.nonce_id IS NOT NULL, COALESCE(k.pub_key, ''), COALESCE(k.pub_key_algorithm, 'ML-DSA-65'),"
      " k.id IS NOT NULL, COALESCE(b.op, ''), COALESCE(b.wallet_id, ''), COALESCE(b.server_wallet_id, ''),"
      " COALESCE(b.relay_wallet_id, ''), COALESCE(b.server_amount::text, ''), COALESCE(b.relay_amount::text, "
      "''),"
      " COALESCE(b.blocks_count, 0)::bigint, COALESCE(b.memo, ''), COALESCE(b.microtimestamputc, 0),"
      " COALESCE(b.sign_hex, ''), COALESCE(b.sign_relay_hex, ''), b.billed_at IS NOT NULL"
      " FROM unnest($1::text[], $2::text[]) AS r(nonce_id, block_id)"
      " LEFT JOIN block_nonce n ON n.nonce_id = r.nonce_id AND n.block_id = r.block_id"
      " LEFT JOIN block_nonce_billing b ON b.nonce_id = r.nonce_id"
      " LEFT JOIN blocks_pubkey k ON k.id = r.block_id",
      {db::array_literal(nonceIDs), db::array_literal(blockIDs)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("block validate lookup"));
  std::map<std::string, blockValidateRecord> out;
  for (auto r : *rows) {
    blockValidateRecord rec;
    rec.NonceID = std::string(r.text(0));
    rec.BlockID = std::string(r.text(1));
    rec.Nonce = std::string(r.text(2));
    auto created = r.get<int64_t>(3);
    auto hasNonce = r.get<bool>(4), hasBilling = r.get<bool>(5), hasKey = r.get<bool>(8),
         marked = r.get<bool>(20);
    auto blocks = r.get<int64_t>(15), micro = r.get<int64_t>(17);
    // Checks the conversions before their values are dereferenced; a single unreadable row fails
    // the whole lookup.
    if (!created || !hasNonce || !hasBilling || !hasKey || !marked || !blocks || !micro) {
      return platform::fail(platform::ErrorCode::Internal, "block validate lookup: unreadable row");
    }
    rec.CreatedMicro = *created;
    rec.HasNonce = *hasNonce;
    rec.HasBilling = *hasBilling;
    rec.HasPubKey = *hasKey;
    if (rec.HasPubKey) rec.Key = blockPubKeyRecordOf(std::string(r.text(6)), std::string(r.text(7)));
    if (rec.HasBilling) {
      blockValidateBilling b;
      b.BillingNonceID = rec.NonceID;
      b.BlockID = rec.BlockID;
      b.FromStored = true;
      b.AlreadyMarked = *marked;
      // Filled by position from columns 9 to 19, so the SELECT list, these indexes and the field
      // order of Order have to change together.
      b.Order = {std::string(r.text(9)),
                 std::string(r.text(10)),
                 std::string(r.text(11)),
                 std::string(r.text(12)),
                 std::string(r.text(13)),
                 std::string(r.text(14)),
                 *blocks,
                 std::string(r.text(16)),
                 *micro,
                 std::string(r.text(18)),
                 std::string(r.text(19))};
      rec.Billing = std::move(b);
    }
    out[blockValidateKey(rec.NonceID, rec.BlockID)] = std::move(rec);
  }
  return out;
}

void handleBlockValidate(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                         frame::Instant start) {
  auto timings = frame::newStageTimings(start);
  // The single route is a batch of one, which is why the results are read at index 0 below.
  std::vector<blockValidateInput> items{parseBlockValidateInput(0, payload)};
  if (!items[0].Valid) {
    timings.finish("response");
    timings.writeHeader(w);
    return writeBlockError(w, blockValidateStatus(items[0].Error), items[0].Error, start);
  }
  timings.mark("parse");
  // Comes after parsing, so malformed input gets its own error even without a database. The batch
  // route tests the pool first.
  if (!app.hotPool()) {
    return writeBlockDeferred(w, timings, "config_check", "database_not_configured", start);
  }
  auto done = validateItems(app, items, timings);
  if (answeredFailure(w, done, timings, start)) return;
  timings.finish("response");
  timings.writeHeader(w);
  if (!done.Errors[0].empty())
    return writeBlockError(w, blockValidateStatus(done.Errors[0]), done.Errors[0], start);
  frame::writeJSONWithTimings(w, 200, done.Answers[0], start, &timings);
}

void handleBatchBlockValidate(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                              frame::Instant start) {
  auto timings = frame::newStageTimings(start);
  if (!app.hotPool()) {
    return writeBlockDeferred(w, timings, "config_check", "database_not_configured", start);
  }
  const Json& list = frame::member(payload, "items");
  std::vector<blockValidateInput> items;
  if (list.is_array()) {
    size_t index = 0;
    for (const auto& item : list.as_array()) {
      if (item.is_object()) {
        items.push_back(parseBlockValidateInput(index, item));
      } else {
        blockValidateInput none;
        none.Index = index;
        // Valid stays false, so validateItems passes over this entry but keeps its error. Adding
        // it all the same keeps Index equal to the position in items.
        none.ID = Json(std::to_string(index));
        none.Error = std::string(kBatchItemNotObject);
        items.push_back(std::move(none));
      }
      ++index;
    }
  }
  timings.mark("parse");
  auto done = validateItems(app, items, timings);
  // Only a failure of the whole request ends here. Item errors travel inside a 200 answer, one
  // result per item in the order received.
  if (answeredFailure(w, done, timings, start)) return;
  Json results = Json::array();
  for (size_t i = 0; i < items.size(); ++i) {
    frame::batchResult r;
    r.ID = items[i].ID;
    if (!done.Errors[i].empty()) {
      r.Error = done.Errors[i];
    } else if (!done.Answers[i].is_null()) {
      r.Success = true;
      r.Data = done.Answers[i];
    }
    results.push_back(r.toJSON());
  }
  timings.finish("response");
  // Response headers must precede the body, so the timings are closed and written before the JSON.
  timings.writeHeader(w);
  frame::writeJSONWithTimings(w, 200, Json::obj({{"results", std::move(results)}}), start, &timings);
}

}  // namespace meshd::blocks
