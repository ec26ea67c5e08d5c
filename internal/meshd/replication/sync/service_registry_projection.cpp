// The service registry's events replayed on this relay: the event is checked
// to be the one its origin recorded, the request's checks and the owner's
// signature are repeated, and the row is written only for an event signed
// later than the last one applied to it. The event is recorded under the id
// it arrived with, so it is never passed on under a new one.
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/replication/sync/service_registry_projection.h"
#include "meshd/replication/sync/sync_projections.h"
#include "meshd/services/services.h"
#include "platform/json/writer.h"

namespace meshd::replication {

namespace {

using platform::json::Json;
namespace db = platform::db;
namespace svc = meshd::services;

// Picks the field that holds the service's version: "version" if it has text, otherwise
// "current_version". The result refers into the payload or to the shared null value, so the
// payload must outlive it.
const Json& svcProjVersion(const Json& payload) {
  const Json& v = serviceRegistryPayloadValue(payload, "version");
  if (!svc::serviceRegistryFieldText(v).empty()) return v;
  return serviceRegistryPayloadValue(payload, "current_version");
}

// Returns the metadata object of a service event. A registration may leave it out and gets an
// empty object; an update may not, since it would otherwise overwrite the stored metadata with
// nothing. A present value that isn't an object is refused in both cases.
svc::svcResult<Json> svcProjMetadata(const Json& payload, bool absentAllowed) {
  const Json* v = payload.find("metadata");
  if (!v && absentAllowed) return Json::object();
  if (!v || !v->is_object()) return svc::svcFail(400, "SERVICE_ID_INVALID", "metadata must be an object");
  return *v;
}

// Gives the JSON text for a jsonb parameter. A value that can't be written out becomes the JSON
// text null and doesn't fail the event.
std::string svcProjJSON(const Json& v) {
  return platform::json::dump(v).value_or("null");
}

}  // namespace

// Compares the text the event says was signed with the texts rebuilt from its checked fields. An
// empty result means go on, and the caller then verifies the signature against texts.Current. A
// missing field is handled like a wrong text and gets the caller's mismatch reason.
std::optional<relaySyncProjection> svcProjSignedText(const Json& payload,
                                                     const services::serviceRegistrySigningTexts& texts,
                                                     std::string_view mismatch) {
  const Json* given = payload.find("canonical");
  const std::string canonical = given ? frame::valueToLegacyString(*given) : std::string();
  // The current text is tested first, so the event passes even if both forms happen to be equal.
  // The legacy form gets a reason of its own, which tells an old signer from a wrong text.
  if (given && canonical == texts.Current) return std::nullopt;
  if (given && canonical == texts.Legacy)
    return svcConflict(std::string(services::kServiceRegistryLegacyTextRefused));
  return svcConflict(std::string(mismatch));
}

// The status that makes projectServiceRegistrySyncEvent clear the resolve cache; it carries no
// reason.
relaySyncProjection svcProjected() {
  return {std::string(kRelaySyncProjected), ""};
}
// A refusal is an ordinary result and not an error. The caller can tell an event that can't be
// accepted from a database failure, which travels on the error side.
relaySyncProjection svcConflict(std::string reason) {
  return {std::string(kRelaySyncConflict), std::move(reason)};
}
// For an event that is left unapplied without being in conflict, such as one no newer than the
// stored row.
relaySyncProjection svcSkipped(std::string reason) {
  return {std::string(kRelaySyncSkipped), std::move(reason)};
}

// Makes an absent key look like a null value, so the field checks need no separate test for
// presence. The null is static, and a found value is a reference into the payload; don't call this
// with a temporary payload and keep the result.
const Json& serviceRegistryPayloadValue(const Json& payload, std::string_view key) {
  static const Json kNull;
  const Json* v = payload.find(key);
  return v ? *v : kNull;
}

// True when the event must not be applied over the row. With 1000 stored, times 1000 and 999 give
// true and 1001 gives false. A row without a usable number gives false, so any event may be
// applied to it.
bool serviceRegistryNotNewer(int64_t signedAt, const Json& row) {
  auto last = frame::numericInt64(frame::member(row, "last_signed_created"));
  return last && signedAt <= *last;
}

// Finds a service by its id or its uid with one key, then reads the row through
// serviceRegistryLockServiceTx in the same transaction. An empty optional means an unknown
// service, which each caller turns into its own conflict reason.
platform::Result<std::optional<Json>> serviceRegistryFindServiceTx(const platform::Context& ctx, db::Tx& tx,
                                                                   std::string_view key) {
  auto rows = tx.query(ctx,
                       "SELECT service_uid FROM service_registry_services WHERE service_id = $1 OR service_uid = $1"
                       " LIMIT 1",
                       {std::string(key)});
  if (!rows) return std::unexpected(rows.error().wrap("service registry lookup"));
  if (rows->empty()) return std::optional<Json>();
  return svc::serviceRegistryLockServiceTx(ctx, tx, (*rows)[0].text(0));
}

// Replays the registration of a service. It creates the row if there is none, but never changes an
// existing one: later changes come as SERVICE_UPDATE events. The checks run in the order fields,
// signed text, signature, wallet, and the table is read only after all of them.
platform::Result<relaySyncProjection> projectServiceRegistryServiceRegister(frame::App& app,
                                                                            const platform::Context& ctx,
                                                                            db::Tx& tx, const Json& p,
                                                                            const std::string& signature) {
  auto serviceID = svc::serviceRegistryRequireServiceID(serviceRegistryPayloadValue(p, "service_id"));
  if (!serviceID) return svcConflict(serviceID.error().Message);
  // The uid is derived from the service id. A uid in the payload is only compared with it, so a
  // blank one is accepted and another value is a conflict.
  const std::string uid = svc::serviceRegistryServiceUID(*serviceID);
  const std::string given = svc::serviceRegistryFieldText(serviceRegistryPayloadValue(p, "service_uid"));
  if (!given.empty() && given != uid) return svcConflict("service_uid_mismatch");
  auto owner = svc::serviceRegistryRequireWalletID(serviceRegistryPayloadValue(p, "owner_wallet_id"), "owner_wallet_id");
  if (!owner) return svcConflict(owner.error().Message);
  auto pubkey = svc::serviceRegistryRequireBase64URL(serviceRegistryPayloadValue(p, "owner_pubkey"), "owner_pubkey");
  if (!pubkey) return svcConflict(pubkey.error().Message);
  auto version = svc::serviceRegistryRequireVersion(svcProjVersion(p), "version");
  if (!version) return svcConflict(version.error().Message);
  auto profile = svc::serviceRegistryRequireToken(serviceRegistryPayloadValue(p, "api_profile"), "api_profile", 128);
  if (!profile) return svcConflict(profile.error().Message);
  auto created = svc::serviceRegistryRequireTimestamp(serviceRegistryPayloadValue(p, "created"), "created");
  if (!created) return svcConflict(created.error().Message);
  // A missing or blank mode becomes public_hostable before the check. The default also goes into
  // the signed text below, so changing it here would break the match for registrations that rely
  // on it.
  std::string hostMode = svc::serviceRegistryFieldText(serviceRegistryPayloadValue(p, "host_mode"));
  if (hostMode.empty()) hostMode = "public_hostable";
  auto mode = svc::serviceRegistryRequireOneOf(Json(hostMode), "host_mode", {"official_only", "allowlist", "public_hostable"});
  if (!mode) return svcConflict(mode.error().Message);
  std::vector<std::string> caps;
  // An absent list is an empty one here, while the update hands the field to the normalizer even
  // when it is missing.
  if (const Json* c = p.find("capabilities")) {
    auto list = svc::serviceRegistryNormalizeStringList(*c, "capabilities");
    if (!list) return svcConflict(list.error().Message);
    caps = std::move(*list);
  }
  auto metadata = svcProjMetadata(p, true);
  if (!metadata) return svcConflict(metadata.error().Message);
  auto name = svc::serviceRegistryRequireString(serviceRegistryPayloadValue(p, "name"), "name", 255);
  if (!name) return svcConflict(name.error().Message);
  // There is no refusal for the description. Without one, the field is JSON null in the text that
  // the signature covers.
  auto description = svc::serviceRegistryOptionalString(serviceRegistryPayloadValue(p, "description"), 2000);
  const Json capsJSON = svc::serviceRegistryStringListJSON(caps);
  // The signed text is built from these checked values, which are also the ones inserted below.
  // Names and null handling have to agree with what the origin signed, or every registration ends
  // as a canonical mismatch.
  const Json written = Json::obj({{"owner_pubkey", *pubkey},
                                  {"name", *name},
                                  {"description", description ? Json(*description) : Json()},
                                  {"current_version", *version},
                                  {"api_profile", *profile},
                                  {"host_mode", *mode},
                                  {"capabilities", capsJSON},
                                  {"metadata", *metadata}});
  const auto texts =
      svc::serviceRegistryServiceRegisterTexts(*serviceID, uid, *owner, *profile, *created, written);
  if (auto refused = svcProjSignedText(p, texts, "service_canonical_mismatch")) return *refused;
  // The key is the one the event brings, as no stored key need exist yet. The signature proves
  // possession of the key, and the next check ties the key to the owner's wallet.
  if (auto st = svc::serviceRegistryVerifySignature(app, ctx, texts.Current, signature, *pubkey,
                                                    "SERVICE_SIGNATURE_INVALID");
      !st)
    return svcConflict(st.error().Message);
  if (auto st = svc::serviceRegistryAssertWalletMatchesPublicKey(*owner, *pubkey, "SERVICE_OWNER_MISMATCH"); !st)
    return svcConflict(st.error().Message);
  auto found = serviceRegistryFindServiceTx(ctx, tx, uid);
  if (!found) return platform::fail(std::move(found.error()));
  if (*found) {
    // Both wallet and key must equal the stored ones, so a registration can't move a service to
    // another owner or replace its key. If they match, the row stays as it is and the event is
    // still recorded and reported as projected.
    if (svc::stringFromMap(**found, "owner_wallet_id") != *owner || svc::stringFromMap(**found, "owner_pubkey") != *pubkey)
      return svcConflict("service_owner_conflict");
  } else {
    // A new service always starts as active. The registration's time becomes last_signed_created:
    // after one signed at 500, an update signed at 500 is skipped and one signed at 501 is
    // applied.
    auto ins = tx.exec(
        ctx,
        "INSERT INTO service_registry_services (service_uid, service_id, owner_wallet_id, owner_pubkey, name,"
        " description, current_version, api_profile, host_mode, status, capabilities, metadata, "
        "last_signed_created,"
        " created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 'active', $10::jsonb, "
        "$11::jsonb, $12,"
        " now(), now()) ON CONFLICT DO NOTHING",
        {uid, *serviceID, *owner, *pubkey, *name, db::Param(description), *version, *profile, *mode,
         svc::serviceRegistryJSONArray(capsJSON), svcProjJSON(*metadata), *created});
    if (!ins) return platform::fail(ins.error().wrap("insert replicated service"));
  }
  // The payload and signature are recorded exactly as received, since the event id was compared
  // with a hash over them. The normalized values belong in the row and not in the record.
  svc::serviceRegistryEventFields ev;
  ev.ServiceID = *serviceID;
  ev.PublisherWalletID = *owner;
  ev.Payload = p;
  ev.Signature = signature;
  if (auto h = svc::serviceRegistryAppendEvent(ctx, tx, "SERVICE_REGISTER", uid, ev); !h)
    return platform::fail(std::move(h.error()));
  return svcProjected();
}

// Replays an owner's change to a stored service. It isn't a patch: every column the update lists
// is written from the event, and none is filled in from the old row. The identity is the other way
// round, with uid, service id, owner wallet and key all taken from the stored row.
platform::Result<relaySyncProjection> projectServiceRegistryServiceUpdate(frame::App& app,
                                                                          const platform::Context& ctx, db::Tx& tx,
                                                                          const Json& p, const std::string& signature) {
  std::string key = svc::serviceRegistryFieldText(serviceRegistryPayloadValue(p, "service_uid"));
  if (key.empty()) key = frame::valueToLegacyString(serviceRegistryPayloadValue(p, "service_id"));
  auto found = serviceRegistryFindServiceTx(ctx, tx, key);
  if (!found) return platform::fail(std::move(found.error()));
  // An update can't create a service. If it arrives before the registration it is a conflict,
  // because there is no owner key to check it with.
  if (!*found) return svcConflict("service_update_dependency_missing");
  const Json& stored = **found;
  // The older field "created" is used only if "updated" is absent. An "updated" that is present
  // but invalid is refused and doesn't fall back.
  const Json& updatedValue = p.contains("updated") ? serviceRegistryPayloadValue(p, "updated") : serviceRegistryPayloadValue(p, "created");
  auto updated = svc::serviceRegistryRequireTimestamp(updatedValue, "updated");
  if (!updated) return svcConflict(updated.error().Message);
  auto profile = svc::serviceRegistryRequireToken(serviceRegistryPayloadValue(p, "api_profile"), "api_profile", 128);
  if (!profile) return svcConflict(profile.error().Message);
  const std::string uid = svc::stringFromMap(stored, "service_uid");
  auto name = svc::serviceRegistryRequireString(serviceRegistryPayloadValue(p, "name"), "name", 255);
  if (!name) return svcConflict(name.error().Message);
  auto description = svc::serviceRegistryOptionalString(serviceRegistryPayloadValue(p, "description"), 2000);
  auto version = svc::serviceRegistryRequireVersion(svcProjVersion(p), "version");
  if (!version) return svcConflict(version.error().Message);
  // No default is applied here, unlike in the registration, so an update can't silently reset the
  // mode.
  auto mode = svc::serviceRegistryRequireOneOf(serviceRegistryPayloadValue(p, "host_mode"), "host_mode",
                                               {"official_only", "allowlist", "public_hostable"});
  if (!mode) return svcConflict(mode.error().Message);
  // Revoking a service is an ordinary update with this status; there is no separate event type for
  // it.
  auto status = svc::serviceRegistryRequireOneOf(serviceRegistryPayloadValue(p, "status"), "status", {"active", "deprecated", "revoked"});
  if (!status) return svcConflict(status.error().Message);
  auto caps = svc::serviceRegistryNormalizeStringList(serviceRegistryPayloadValue(p, "capabilities"), "capabilities");
  if (!caps) return svcConflict(caps.error().Message);
  auto metadata = svcProjMetadata(p, false);
  if (!metadata) return svcConflict(metadata.error().Message);
  const Json capsJSON = svc::serviceRegistryStringListJSON(*caps);
  const Json written = Json::obj({{"name", *name},
                                  {"description", description ? Json(*description) : Json()},
                                  {"current_version", *version},
                                  {"api_profile", *profile},
                                  {"host_mode", *mode},
                                  {"status", *status},
                                  {"capabilities", capsJSON},
                                  {"metadata", *metadata}});
  // Service id and owner wallet come from the stored row. A payload that names another owner
  // doesn't change this text, so the signature can only be valid for the service that was found.
  const auto texts = svc::serviceRegistryServiceUpdateTexts(uid, svc::stringFromMap(stored, "service_id"),
                                                            svc::stringFromMap(stored, "owner_wallet_id"),
                                                            *profile, *updated, written);
  if (auto refused = svcProjSignedText(p, texts, "service_update_canonical_mismatch")) return *refused;
  // The stored owner key is used and never one from the payload; otherwise a sender could sign
  // with a key of their own.
  if (auto st = svc::serviceRegistryVerifySignature(app, ctx, texts.Current, signature,
                                                    svc::stringFromMap(stored, "owner_pubkey"),
                                                    "SERVICE_SIGNATURE_INVALID");
      !st)
    return svcConflict(st.error().Message);
  // Tested after the signature, so that a forged event is reported as a conflict and only a
  // genuine but old or repeated one as skipped.
  if (serviceRegistryNotNewer(*updated, stored)) return svcSkipped("service_registry_event_not_newer");
  // The signed time is stored with the values and becomes the limit for the next update. The
  // revocation time is set on the first change to revoked and kept by later updates.
  auto upd = tx.exec(ctx,
                     "UPDATE service_registry_services SET name = $2, description = $3, current_version = "
                     "$4, api_profile = $5,"
                     " host_mode = $6, status = $7, capabilities = $8::jsonb, metadata = $9::jsonb, "
                     "last_signed_created = $10,"
                     " updated_at = now(), revoked_at = CASE WHEN $7 = 'revoked' AND revoked_at IS NULL THEN "
                     "now() ELSE revoked_at END"
                     " WHERE service_uid = $1",
                     {uid, *name, db::Param(description), *version, *profile, *mode, *status,
                      svc::serviceRegistryJSONArray(capsJSON), svcProjJSON(*metadata), *updated});
  if (!upd) return platform::fail(upd.error().wrap("update replicated service"));
  svc::serviceRegistryEventFields ev;
  ev.ServiceID = svc::stringFromMap(stored, "service_id");
  ev.PublisherWalletID = svc::stringFromMap(stored, "owner_wallet_id");
  ev.Payload = p;
  ev.Signature = signature;
  if (auto h = svc::serviceRegistryAppendEvent(ctx, tx, "SERVICE_UPDATE", uid, ev); !h)
    return platform::fail(std::move(h.error()));
  return svcProjected();
}

// The entry point for service registry events. It unpacks the event as its origin recorded it,
// checks it against the event id, hands it to the projector for its type and clears the resolve
// cache after a change. The projectors don't repeat the id check, so received events should come
// in through here.
platform::Result<relaySyncProjection> projectServiceRegistrySyncEvent(frame::App& app, const platform::Context& ctx,
                                                                      db::Tx& tx, const relaySyncEvent& e) {
  // Type, payload and signature are all taken from the unpacked original and not from the outer
  // event, so what is projected is exactly what is hashed next.
  auto original = relaySyncOriginalPayload(e);
  if (!original) return svcConflict("service_registry_payload_missing");
  auto hash = svc::serviceRegistryEventHash(original->eventType, original->payload, original->signature);
  if (!hash) return svcConflict("service_registry_event_hash_failed:" + hash.error().message());
  // The id must be the hash of type, payload and signature. Changing one of them in transit gives
  // another hash and ends the event here, before the registry tables are read.
  if (*hash != e.EventID) return svcConflict("service_registry_event_hash_mismatch");
  const std::string& type = original->eventType;
  const Json& p = original->payload;
  // The starting value stands for a type that no branch below knows. Such an event is skipped with
  // its type in the reason, and nothing is written.
  platform::Result<relaySyncProjection> r = svcSkipped("service_registry_event_not_projected:" + type);
  if (type == "SERVICE_REGISTER") {
    r = projectServiceRegistryServiceRegister(app, ctx, tx, p, original->signature);
  } else if (type == "SERVICE_UPDATE") {
    r = projectServiceRegistryServiceUpdate(app, ctx, tx, p, original->signature);
  } else if (type == "SERVICE_AGENT_REGISTER" || type == "SERVICE_AGENT_UPDATE") {
    // The type is passed along because one projector serves both and has to record which one it
    // was.
    r = projectServiceRegistryAgentUpsert(app, ctx, tx, type, p, original->signature);
  } else if (type == "SERVICE_AGENT_ALLOW" || type == "SERVICE_AGENT_DENY") {
    // The decision and the revocation also get the outer payload, since the publisher's wallet is
    // read from it; the signed fields still come from the original.
    r = projectServiceRegistryAgentApproval(app, ctx, tx, type, e.Payload, p, original->signature);
  } else if (type == "SERVICE_AGENT_REVOKE") {
    r = projectServiceRegistryAgentRevoke(app, ctx, tx, e.Payload, p, original->signature);
  } else if (type == "SERVICE_AGENT_HEALTH_PROOF") {
    // A known type that is never applied from another relay. It gets its own reason, so it can be
    // told from an unknown type.
    r = svcSkipped("service_agent_health_proof_requires_local_challenge");
  }
  // Conflicts and skips are returned before a projector writes, so the cache can stay for them.
  // The test of r comes first because an error result has no status to read. A registration that
  // found its row unchanged clears the cache as well.
  if (r && r->status == kRelaySyncProjected) svc::invalidateServiceRegistryResolveCache(app);
  return r;
}

}  // namespace meshd::replication
