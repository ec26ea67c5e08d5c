/*
 * Takes signed market changes from request to committed row and event. Each handler prepares the
 * change from the request, checks that it is fresh, and hands writeMarketRegistryMutation a
 * callback that judges it again over the row locked in the transaction. The first read, outside
 * that transaction, allows early refusals but decides nothing finally, because the row may change
 * before the lock is held. Failures travel as marketMutationError to one writer that fixes the
 * public status and code. The routes of the two reads are registered here as well.
 */
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <array>

#include "meshd/frame/stage_timings.h"
#include "meshd/markets/field_rules.h"
#include "meshd/markets/routes/read_routes.h"
#include "meshd/markets/routes/routes.h"
#include "meshd/services/signature_checks.h"

namespace meshd::markets {

namespace {

namespace db = platform::db;
// For update and init this one limit spans the first read, the preparation and the transaction up
// to the commit.
constexpr auto kMarketWriteDeadline = std::chrono::seconds(2);
// Used by register alone, whose preparation runs under a context of its own, so slow validation
// does not shorten the time left for the write.
constexpr auto kMarketValidateDeadline = std::chrono::seconds(10);

const Json& mktBody(const Json& request, std::string_view key) {
  // A static null lets a reference be returned for a missing key. Otherwise the reference points
  // into the request, which must outlive it.
  static const Json kNull;
  const Json* v = request.find(key);
  return v ? *v : kNull;
}

// The public form of the written row, the signed time, the signing string
// and both public keys, so that every relay can replay the change.
Json marketEventPayload(const marketPrepared& p, std::string_view stampKey, bool withActor) {
  Json out = p.Row.publicPayloadObject();
  // The signing fields are added to the plain dictionary form, which is hashed with sorted keys,
  // so the order of these assignments does not matter.
  out[stampKey] = p.Stamp;
  out["canonical"] = p.Signing;
  out["owner_pubkey"] = p.Row.OwnerPubkey;
  out["actor_pubkey"] = p.ActorPubkey;
  // A register payload goes without the acting wallet, though marketAppendEvent still receives it
  // as a separate argument.
  if (withActor) out["actor_wallet_id"] = p.ActorWalletID;
  return out;
}

void mktAnswerError(platform::http::ResponseWriter& w, frame::stageTimings& t, std::string_view stage,
                    const marketMutationError& e, frame::Instant start) {
  t.finish(stage);
  t.writeHeader(w);
  writeMarketMutationError(w, e, start);
}

void mktAnswerDeferred(platform::http::ResponseWriter& w, frame::stageTimings& t, frame::Instant start) {
  t.finish("config_check");
  t.writeHeader(w);
  frame::writeMeshdDeferred(w, "database_not_configured", start);
}

// The market id of an update or init and its stored row (none when there
// is none); nothing when an answer was written.
std::optional<std::pair<std::string, std::optional<marketMutationRow>>> mktStoredRowOf(
    frame::App& app, platform::http::ResponseWriter& w, frame::stageTimings& t, const platform::Context& ctx,
    const Json& request, frame::Instant start) {
  // The id is checked before the pool, so a malformed id gets its own error even when no database
  // is configured.
  auto id = marketRequireID(mktBody(request, "market_id"));
  if (!id) {
    mktAnswerError(w, t, "validate", id.error(), start);
    return std::nullopt;
  }
  if (!app.hotPool()) {
    mktAnswerDeferred(w, t, start);
    return std::nullopt;
  }
  auto stored = fetchMarketRegistryRow(app, ctx, *id);
  if (!stored) {
    mktAnswerError(w, t, "db_lookup", stored.error(), start);
    return std::nullopt;
  }
  // The outer optional says whether the handler may go on, the inner one whether a row exists; an
  // absent row is no failure here, since init can create it.
  return std::pair{*id, std::move(*stored)};
}

// The public form is that of the row as prepared: the stored times from
// before this change.
void mktAnswerOK(platform::http::ResponseWriter& w, frame::stageTimings& t, const marketPrepared& p,
                 bool withSummary, frame::Instant start) {
  t.finish("response");
  t.writeHeader(w);
  Json body = Json::rec({{"status", "ok"}, {"market_id", p.Row.MarketID}});
  if (withSummary) {
    const marketMutationRow& r = p.Row;
    // Unset ids appear in the summary as empty strings, whereas the market object below gives
    // empty optional texts as null.
    body.set("summary", Json::rec({{"market_chain_block_ids", marketStringListJSON(r.MarketChainBlockIDs)},
                                   {"market_meta_block_id", r.MarketMetaBlockID},
                                   {"escrow_wallet_id", r.EscrowWalletID},
                                   {"fee_wallet_id", r.FeeWalletID},
                                   {"relay_storage_wallet_id", r.RelayStorageWalletID},
                                   {"official_market_maker_wallet_id", r.OfficialMarketMakerWalletID}}));
  }
  body.set("market", p.Row.publicPayloadMap());
  frame::writeLegacyCompatibleJSON(w, 200, body, start);
}

std::unexpected<marketMutationError> mktChangedMeanwhile() {
  return mktFail(409, "MARKET_REGISTRY_CONFLICT", "Market changed while the request was checked");
}

// The change over the row locked in the transaction: as prepared when the
// row is the one read before, else prepared again over it and taken only
// when it signs the same text.
mktResult<marketPrepared> mktOverLocked(const marketMutationRow& locked, const marketMutationRow& read,
                                        const marketPrepared& prepared,
                                        const std::function<mktResult<marketPrepared>(const marketMutationRow&)>& redo) {
  // The same update time and version mean that nothing was applied since the first read, so the
  // earlier preparation still holds and is not run twice.
  if (locked.UpdatedAt == read.UpdatedAt && locked.Version == read.Version) return prepared;
  auto again = redo(locked);
  // An error from the second preparation is passed on as it is, so the client learns what the
  // current row forbids and not merely that there was a conflict.
  if (!again) return again;
  // The client's signature covers one exact text. If the changed row leads to a different text,
  // that signature does not vouch for the new result, and the client has to sign again.
  if (again->Signing != prepared.Signing) return mktChangedMeanwhile();
  return again;
}

// A prepared request also has to be fresh.
void mktRequireFresh(mktResult<marketPrepared>& prepared, std::string_view field) {
  // An earlier failure is kept, so the first error is the one reported. A stale time replaces the
  // result in place, which leaves the handlers a single test for both cases.
  if (!prepared) return;
  if (auto st = marketCheckFresh(prepared->Stamp, field); !st) prepared = std::unexpected(st.error());
}

}  // namespace

void writeMarketMutationError(platform::http::ResponseWriter& w, const marketMutationError& e, frame::Instant start) {
  int status = e.Status;
  std::string code = e.Code, message = e.Message;
  Json details = e.Details;
  // An error with a code goes out unchanged. An empty code marks an internal failure, whose status
  // is overwritten in each branch below; the cause's own text stays out of the answer, and at most
  // its SQLSTATE is shown as pg_code.
  if (code.empty()) {
    const std::string state = e.Cause ? e.Cause->sqlstate() : std::string();
    auto in = [&](std::initializer_list<std::string_view> states) {
      return std::find(states.begin(), states.end(), state) != states.end();
    };
    // Unique violation. Two registers of one id can race to this point: with no row yet to lock,
    // both may pass the check for an existing market, and the later insert collides.
    if (state == "23505") {
      status = 409, code = "MARKET_ALREADY_EXISTS", message = "Market already exists", details = Json::object();
    } else if (in({"23514", "22001", "22P02"})) {
      // Check violation, text too long for its column, or text that does not parse as the column's
      // type: the submitted value is at fault, hence a 400.
      status = 400, code = "MARKET_FIELD_INVALID", message = "Market registry value violates schema constraints";
      details = Json::obj({{"pg_code", state}});
    } else if (in({"42P01", "42703", "42883"})) {
      // Undefined table, column or function: the database lags behind the program, so the answer
      // is a 503 and does not blame the request.
      status = 503, code = "MARKET_SCHEMA_MISMATCH",
      message = "Market registry schema must be migrated before accepting mutations";
      details = Json::obj({{"pg_code", state}});
    } else if (e.Cause && (e.Cause->is(platform::ErrorCode::Timeout) || e.Cause->is(platform::ErrorCode::Canceled) ||
                           in({"57014", "55P03"}))) {
      // Joins the program's own deadline or cancellation with the server's reports of a cancelled
      // query (57014) and a lock not obtained (55P03).
      status = 503, code = "MARKET_TIMEOUT", message = "Market registry mutation timed out", details = Json::object();
    } else {
      status = 500, code = "MARKET_INTERNAL", message = "Internal market registry error", details = Json::object();
    }
  }
  frame::writeLegacyCompatibleJSON(
      w, status,
      Json::obj({{"error", Json::rec({{"code", code}, {"message", message}, {"details", std::move(details)}})}}),
      start);
}

mktResult<marketPrepared> writeMarketRegistryMutation(frame::App& app, const platform::Context& ctx,
                                                      std::string_view marketID, std::string_view eventType,
                                                      const marketLockedCheck& check) {
  // The pool is used unchecked; each handler has answered the case without one before it calls
  // this.
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return mktFailFrom(conn.error().wrap("market registry write"));
  auto tx = conn->begin(ctx);
  if (!tx) return mktFailFrom(tx.error().wrap("market registry write"));
  // The limits go in before the locking read, so that they already apply while it waits for
  // another writer to release the row.
  if (auto st = services::serviceRegistrySetLocalMutationTimeouts(ctx, *tx); !st) return mktFailFrom(st.error());
  auto locked = fetchMarketRegistryRowTx(ctx, *tx, marketID, true);
  if (!locked) return std::unexpected(locked.error());
  // The callback runs while the lock is held, so a row it has judged cannot be changed by another
  // transaction before this one ends.
  auto prepared = check(*locked);
  if (!prepared) return prepared;
  if (*locked) {
    // A change signed earlier must not overwrite one signed later, even if it arrives last. A
    // first insert has no stored time to compare with.
    if (auto st = marketCheckLater(prepared->Stamp, **locked); !st) return std::unexpected(st.error());
  }
  // The signature is looked up before this change's own event is appended with it, and inside the
  // transaction that will record it.
  if (auto st = marketCheckSignatureUnusedTx(ctx, *tx, prepared->Signature); !st) return std::unexpected(st.error());
  // Set before the row is written, so that the stored row carries the time against which the next
  // change is measured.
  prepared->Row.LastSignedAt = prepared->Stamp;
  // The locked read decides between update and insert, not the event type: MARKET_INIT may do
  // either.
  if (auto st = *locked ? marketUpdateRow(ctx, *tx, prepared->Row) : marketInsertRow(ctx, *tx, prepared->Row); !st)
    return std::unexpected(st.error());
  const bool isRegister = eventType == "MARKET_REGISTER";
  // MARKET_REGISTER stores its time under created, MARKET_UPDATE under updated, and MARKET_INIT
  // under ts whether or not the row existed.
  const std::string_view stampKey = isRegister ? "created" : (eventType == "MARKET_UPDATE" ? "updated" : "ts");
  Json payload = marketEventPayload(*prepared, stampKey, !isRegister);
  // The event is appended in the same transaction as the row, so a failure here leaves neither
  // committed and replaying relays see no change without its row.
  if (auto h = marketAppendEvent(ctx, *tx, eventType, prepared->Row.MarketID, payload, prepared->ActorWalletID,
                                 prepared->Signature);
      !h)
    return std::unexpected(h.error());
  if (auto st = tx->commit(ctx); !st) return mktFailFrom(st.error().wrap("commit market registry write"));
  return prepared;
}

void handleMarketRegister(frame::App& app, platform::http::ResponseWriter& w, const Json& request,
                          frame::Instant start) {
  frame::stageTimings t(start);
  const platform::Context vctx = platform::Context().with_timeout(kMarketValidateDeadline);
  auto prepared = prepareMarketRegister(app, vctx, request);
  mktRequireFresh(prepared, "created");
  if (!prepared) return mktAnswerError(w, t, "validate", prepared.error(), start);
  t.mark("validate");
  if (!app.hotPool()) return mktAnswerDeferred(w, t, start);
  const platform::Context ctx = platform::Context().with_timeout(kMarketWriteDeadline);
  // The id is taken from the prepared row and not from the raw request, so the lookup, the lock
  // and the error details agree on one form.
  const std::string id = prepared->Row.MarketID;
  auto exists = [&] { return mktFail(409, "MARKET_ALREADY_EXISTS", "Market already exists", Json::obj({{"market_id", id}})); };
  auto stored = fetchMarketRegistryRow(app, ctx, id);
  if (!stored) return mktAnswerError(w, t, "db_lookup", stored.error(), start);
  // An early refusal that spares a write transaction; the callback below repeats the test under
  // the transaction, because another register may finish in between.
  if (*stored) return mktAnswerError(w, t, "db_lookup", exists().error(), start);
  t.mark("db_lookup");
  auto written = writeMarketRegistryMutation(app, ctx, id, "MARKET_REGISTER",
                                             [&](const std::optional<marketMutationRow>& locked) -> mktResult<marketPrepared> {
                                               if (locked) return exists();
                                               return *prepared;
                                             });
  if (!written) return mktAnswerError(w, t, "db_write", written.error(), start);
  mktAnswerOK(w, t, *written, false, start);
}

void handleMarketUpdate(frame::App& app, platform::http::ResponseWriter& w, const Json& request,
                        frame::Instant start) {
  frame::stageTimings t(start);
  const platform::Context ctx = platform::Context().with_timeout(kMarketWriteDeadline);
  auto found = mktStoredRowOf(app, w, t, ctx, request, start);
  // An empty result means that the answer has already been written, and writing another would send
  // two.
  if (!found) return;
  // These names refer into found, and the lambdas below capture them by reference, so found has to
  // live until the write returns.
  auto& [id, stored] = *found;
  auto missing = [&] {
    return mktFail(404, "MARKET_NOT_INITIALIZED", "Market is not initialized.", Json::obj({{"market_id", id}}));
  };
  if (!stored) return mktAnswerError(w, t, "db_lookup", missing().error(), start);
  t.mark("db_lookup");
  // The checks over one stored row; run on the read row, then again on the
  // row locked in the transaction when it changed meanwhile.
  auto prepareOver = [&](const marketMutationRow& row) -> mktResult<marketPrepared> {
    // The actor is judged against the row passed in. When the locked row differs from the one
    // read, rights are therefore decided by the current owner and operators, not by the earlier
    // ones.
    auto actor = marketAuthorizedActor(request, row);
    if (!actor) return std::unexpected(actor.error());
    // The mere presence of the key is refused for anyone but the owner, even when the list sent
    // equals the stored one.
    if (request.contains("operator_wallet_ids") && actor->first != row.OwnerWalletID)
      return mktFail(403, "MARKET_ACTOR_FORBIDDEN", "Only market owner can change operator_wallet_ids");
    return prepareMarketUpdate(app, ctx, request, actor->first, actor->second, row);
  };
  auto prepared = prepareOver(*stored);
  mktRequireFresh(prepared, "updated");
  if (!prepared) return mktAnswerError(w, t, "mutation", prepared.error(), start);
  auto written = writeMarketRegistryMutation(
      app, ctx, id, "MARKET_UPDATE", [&](const std::optional<marketMutationRow>& locked) -> mktResult<marketPrepared> {
        // The row was there at the first read, so its absence now means that it was removed
        // meanwhile; the answer is the same 404 as before.
        if (!locked) return missing();
        return mktOverLocked(*locked, *stored, *prepared, prepareOver);
      });
  if (!written) return mktAnswerError(w, t, "mutation", written.error(), start);
  mktAnswerOK(w, t, *written, false, start);
}

void handleMarketInit(frame::App& app, platform::http::ResponseWriter& w, const Json& request,
                      frame::Instant start) {
  frame::stageTimings t(start);
  const platform::Context ctx = platform::Context().with_timeout(kMarketWriteDeadline);
  auto found = mktStoredRowOf(app, w, t, ctx, request, start);
  if (!found) return;
  auto& [id, stored] = *found;
  t.mark("db_lookup");
  // A null row tells the preparation that the market is new; otherwise it works over the stored
  // values.
  auto prepared = prepareMarketInit(app, ctx, request, stored ? &*stored : nullptr);
  // The field named in a freshness error follows the same split: created for a new market, updated
  // for an existing one.
  mktRequireFresh(prepared, stored ? "updated" : "created");
  if (!prepared) return mktAnswerError(w, t, "validate", prepared.error(), start);
  auto written = writeMarketRegistryMutation(
      app, ctx, id, "MARKET_INIT", [&](const std::optional<marketMutationRow>& locked) -> mktResult<marketPrepared> {
        // The preparation assumed either a new or an existing market. If a row has appeared since,
        // the market already exists; if it has vanished, the change conflicts. Neither case is
        // prepared again.
        if (locked.has_value() != stored.has_value()) {
          if (locked) return mktFail(409, "MARKET_ALREADY_EXISTS", "Market already exists", Json::obj({{"market_id", id}}));
          return mktChangedMeanwhile();
        }
        // Past the test above, no locked row means that none was read either, so stored is empty
        // and must not be dereferenced.
        if (!locked) return *prepared;
        return mktOverLocked(*locked, *stored, *prepared, [&](const marketMutationRow& row) {
          return prepareMarketInit(app, ctx, request, &row);
        });
      });
  if (!written) return mktAnswerError(w, t, "db_write", written.error(), start);
  mktAnswerOK(w, t, *written, true, start);
}

void registerHandlers(frame::HandlerTable& table) {
  auto route = [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                  const Json& payload, frame::Instant start, const frame::RouteSpec& row) {
    // A payload of another kind, such as an array, becomes an empty object, so the handlers can
    // look up keys and report missing fields in their usual way. The reference keeps the temporary
    // alive until the call ends.
    const Json& body = payload.is_object() ? payload : Json::object();
    // The comparison is with the route's pattern, star included, not with the path of the request.
    if (row.Path == "/market/resolve/*") return handleMarketResolve(app, w, req, start);
    if (row.Path == "/network/defaults") return handleNetworkDefaults(app, w, start);
    if (row.Path == "/market/register") return handleMarketRegister(app, w, body, start);
    if (row.Path == "/market/update") return handleMarketUpdate(app, w, body, start);
    if (row.Path == "/market/init") return handleMarketInit(app, w, body, start);
    // Reached only if a path is added to the list below without a branch above; the two have to be
    // kept in step.
    frame::writeMeshdDeferred(w, row.Path, start);
  };
  for (std::string_view path : {"/market/resolve/*", "/network/defaults", "/market/register", "/market/update",
                                "/market/init"})
    table.set(path, route);
}

}  // namespace meshd::markets
