// The market registry's events replayed on this relay through the market
// area's own checks. A replay keeps order: a row takes only an event signed
// later than the last one applied to it (an update also only a higher
// version), and an event already recorded here counts as applied. The event
// is recorded under the id it arrived with.
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/markets/markets.h"
#include "meshd/replication/sync/service_registry_projection.h"
#include "meshd/replication/sync/sync_projections.h"

namespace meshd::replication {

namespace {

using platform::json::Json;
namespace db = platform::db;

// An event ends in one of three verdicts, projected, conflict or skipped, or in a platform failure
// when the work itself broke. projectMarketRegistrySyncEvent checks the event's hash, looks for it
// among the recorded ones and picks the replay by type. Each replay rebuilds a request from the
// payload, reads the stored row, lets the market area prepare the new one, writes it and appends
// the event last. All of this runs in the caller's transaction and nothing here commits, so row
// and event stand or fall together.
relaySyncProjection marketProjected() {
  return {std::string(kRelaySyncProjected), ""};
}
// For an event that cannot be applied: it breaks a rule, fails its hash or lacks the market it
// changes. The reason goes to the caller as text.
relaySyncProjection marketConflict(std::string reason) {
  return {std::string(kRelaySyncConflict), std::move(reason)};
}
// For an event that is not wrong but has nothing to do here, being no newer than the row or of a
// type that is not replayed.
relaySyncProjection marketSkipped(std::string reason) {
  return {std::string(kRelaySyncSkipped), std::move(reason)};
}

// The request that the event's payload stands for: the signature from the
// envelope, the acting wallet from the envelope when the payload names none,
// the signed time under the keys the preparations read, and without the
// keys that only describe the origin's row (times, signing text, nulls of
// unset fields).
Json marketReplayRequest(const Json& payload, const Json& envelope, std::string_view signature,
                         std::string_view eventType) {
  Json req = Json::object();
  for (const auto& [k, v] : payload.as_object()) {
    if (v.is_null() || k == "created_at" || k == "updated_at" || k == "canonical") continue;
    req[k] = v;
  }
  // Set after the copy, so the envelope's signature replaces one the payload may carry.
  req["signature"] = std::string(signature);
  if (!payload.contains("actor_wallet_id")) {
    std::string actor = frame::valueToLegacyString(frame::member(envelope, "actor_wallet_id"));
    if (!actor.empty()) req["actor_wallet_id"] = actor;
  }
  // An init event carries its signed time as "ts". It is copied to both time keys, but a value
  // already there stays: ts 100 with created 90 gives created 90 and updated 100.
  if (eventType == "MARKET_INIT") {
    if (const Json* ts = payload.find("ts")) {
      if (!req.contains("created")) req["created"] = *ts;
      if (!req.contains("updated")) req["updated"] = *ts;
    }
  }
  return req;
}

// An unchanged operator list is no change of it: only the owner may change
// it, and every event carries the list.
void marketDropUnchangedOperators(Json& req, const markets::marketMutationRow& stored) {
  const Json* ops = req.find("operator_wallet_ids");
  if (!ops) return;
  // The lists are compared in normalized form, so a difference in writing alone is no change. A
  // list that does not normalize stays in the request for the later checks to judge.
  auto list = markets::marketNormalizeWalletList(*ops, "operator_wallet_ids");
  if (list && *list == stored.OperatorWalletIDs) req.as_object().erase("operator_wallet_ids");
}

// The last step of every replay. A failure here is always passed on as a failure, never as a
// conflict: the row may already be written, and an ordinary verdict would look to the caller like
// a finished replay without its event.
platform::Result<relaySyncProjection> marketRecord(const platform::Context& ctx, db::Tx& tx,
                                                   std::string_view eventType, const std::string& marketID,
                                                   const Json& payload, const std::string& actor,
                                                   const std::string& signature) {
  auto h = markets::marketAppendEvent(ctx, tx, eventType, marketID, payload, actor, signature);
  if (!h) return platform::fail(h.error().Cause.value_or(platform::Error(platform::ErrorCode::Internal, h.error().Error())));
  return marketProjected();
}

// Tells a broken operation from a refused one: an error with a cause becomes a failure, one
// without a cause is a rule's answer and becomes a conflict.
platform::Result<relaySyncProjection> marketDBError(const markets::marketMutationError& e) {
  if (e.Cause) return platform::fail(*e.Cause);
  return marketConflict(e.Error());
}

}  // namespace

// Takes payload before envelope, while the update and init replays take envelope first. Both are
// Json, so the compiler does not notice a swap.
platform::Result<relaySyncProjection> projectMarketRegistryRegister(frame::App& app, const platform::Context& ctx,
                                                                    db::Tx& tx, const Json& payload,
                                                                    const Json& envelope,
                                                                    const std::string& signature) {
  const Json req = marketReplayRequest(payload, envelope, signature, "MARKET_REGISTER");
  auto prepared = markets::prepareMarketRegister(app, ctx, req);
  if (!prepared) return marketDBError(prepared.error());
  auto stored = markets::fetchMarketRegistryRowTx(ctx, tx, prepared->Row.MarketID, true);
  if (!stored) return marketDBError(stored.error());
  // A market already stored with the same owner and key is left as it is, and only the event is
  // recorded. A registration that arrives after an update therefore does not set the row back.
  if (*stored) {
    if ((*stored)->OwnerWalletID != prepared->Row.OwnerWalletID ||
        (*stored)->OwnerPubkey != prepared->Row.OwnerPubkey)
      return marketConflict("market_owner_conflict");
  } else {
    // The signed time is kept on the row because later updates and inits are measured against it.
    prepared->Row.LastSignedAt = prepared->Stamp;
    if (auto st = markets::marketInsertRow(ctx, tx, prepared->Row); !st) return marketDBError(st.error());
  }
  return marketRecord(ctx, tx, "MARKET_REGISTER", prepared->Row.MarketID, payload, prepared->Row.OwnerWalletID,
                      signature);
}

// Changes a market that must already be stored. The checks run from cheap to full: time and
// version first, then who acts, then the market area's own preparation.
platform::Result<relaySyncProjection> projectMarketRegistryUpdate(frame::App& app, const platform::Context& ctx,
                                                                  db::Tx& tx, const Json& envelope,
                                                                  const Json& payload, const std::string& signature) {
  auto id = markets::marketRequireID(frame::member(payload, "market_id"));
  if (!id) return marketConflict(id.error().Error());
  auto stored = markets::fetchMarketRegistryRowTx(ctx, tx, *id, true);
  if (!stored) return marketDBError(stored.error());
  // An update can arrive before its registration. It is reported as a conflict with its own
  // reason, and no row is made from it.
  if (!*stored) return marketConflict("market_update_dependency_missing");
  const markets::marketMutationRow& row = **stored;
  Json req = marketReplayRequest(payload, envelope, signature, "MARKET_UPDATE");
  // The signed time is "updated", or "created" when the request has no "updated".
  const Json* stampValue = req.find("updated");
  if (!stampValue) stampValue = req.find("created");
  auto stamp = markets::marketRequireTimestamp(stampValue ? *stampValue : Json(), "updated");
  if (!stamp) return marketConflict(stamp.error().Error());
  const std::string version = markets::marketFieldText(frame::member(req, "version"));
  // Both must rise. Against a row signed at 1000 with version 1.2.0, an event at 1000 is skipped,
  // one at 1001 with 1.2.0 is skipped too, and one at 1001 with 1.3.0 goes on. A stored time of 0
  // means none is known, and the version alone decides.
  if ((row.LastSignedAt != 0 && *stamp <= row.LastSignedAt) || markets::marketCompareSemver(version, row.Version) <= 0)
    return marketSkipped("market_registry_event_not_newer");
  // Has to come before the owner check below, or an operator's update that merely repeats the list
  // would be refused.
  marketDropUnchangedOperators(req, row);
  auto actor = markets::marketAuthorizedActor(req, row);
  if (!actor) return marketConflict(actor.error().Error());
  if (req.contains("operator_wallet_ids") && actor->first != row.OwnerWalletID)
    return marketConflict("MARKET_ACTOR_FORBIDDEN: Only market owner can change operator_wallet_ids");
  auto prepared = markets::prepareMarketUpdate(app, ctx, req, actor->first, actor->second, row);
  if (!prepared) return marketDBError(prepared.error());
  prepared->Row.LastSignedAt = prepared->Stamp;
  if (auto st = markets::marketUpdateRow(ctx, tx, prepared->Row); !st) return marketDBError(st.error());
  return marketRecord(ctx, tx, "MARKET_UPDATE", *id, payload, actor->first, signature);
}

// Works with or without a stored row: it updates the one and inserts the other. For a stored row
// only the signed time is compared here, not the version as in an update.
platform::Result<relaySyncProjection> projectMarketRegistryInit(frame::App& app, const platform::Context& ctx,
                                                                db::Tx& tx, const Json& envelope, const Json& payload,
                                                                const std::string& signature) {
  auto id = markets::marketRequireID(frame::member(payload, "market_id"));
  if (!id) return marketConflict(id.error().Error());
  auto stored = markets::fetchMarketRegistryRowTx(ctx, tx, *id, true);
  if (!stored) return marketDBError(stored.error());
  Json req = marketReplayRequest(payload, envelope, signature, "MARKET_INIT");
  if (*stored) {
    auto stamp = markets::marketRequireTimestamp(frame::member(payload, "ts"), "ts");
    if (!stamp) return marketConflict(stamp.error().Error());
    if ((*stored)->LastSignedAt != 0 && *stamp <= (*stored)->LastSignedAt)
      return marketSkipped("market_registry_event_not_newer");
    marketDropUnchangedOperators(req, **stored);
  }
  // A null row tells the preparation that the market is new to this relay.
  auto prepared = markets::prepareMarketInit(app, ctx, req, *stored ? &**stored : nullptr, false);
  if (!prepared) return marketDBError(prepared.error());
  prepared->Row.LastSignedAt = prepared->Stamp;
  if (auto st = *stored ? markets::marketUpdateRow(ctx, tx, prepared->Row) : markets::marketInsertRow(ctx, tx, prepared->Row);
      !st)
    return marketDBError(st.error());
  return marketRecord(ctx, tx, "MARKET_INIT", *id, payload, prepared->ActorWalletID, signature);
}

platform::Result<relaySyncProjection> projectMarketRegistrySyncEvent(frame::App& app, const platform::Context& ctx,
                                                                     db::Tx& tx, const relaySyncEvent& e) {
  auto original = relaySyncOriginalPayload(e);
  if (!original) return marketConflict("market_registry_payload_missing");
  // The id must be the hash of type, payload and signature, so content that was changed on the way
  // cannot be recorded under the id of another event.
  auto hash = markets::marketEventHash(original->eventType, original->payload, original->signature);
  if (!hash || *hash != e.EventID) return marketConflict("market_registry_event_hash_mismatch");
  auto known = tx.query(ctx, "SELECT 1 FROM market_registry_events WHERE event_hash = $1", {e.EventID});
  if (!known) return platform::fail(known.error().wrap("market registry event lookup"));
  // An event delivered twice reports success without touching the row. Without this check the
  // second delivery would be judged against the row its first one wrote and come out as not newer.
  if (!known->empty()) return marketProjected();
  const std::string& type = original->eventType;
  if (type == "MARKET_REGISTER")
    return projectMarketRegistryRegister(app, ctx, tx, original->payload, e.Payload, original->signature);
  // The event's own payload is the envelope here, and the original payload inside it is what the
  // market signed.
  if (type == "MARKET_UPDATE")
    return projectMarketRegistryUpdate(app, ctx, tx, e.Payload, original->payload, original->signature);
  if (type == "MARKET_INIT")
    return projectMarketRegistryInit(app, ctx, tx, e.Payload, original->payload, original->signature);
  // An unknown type is no failure; its name is added to the reason.
  return marketSkipped("market_registry_event_not_projected:" + type);
}

}  // namespace meshd::replication
