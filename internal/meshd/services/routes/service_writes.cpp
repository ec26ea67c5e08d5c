/*
 * Registers and updates services on the strength of an owner's signature. Both operations check
 * the fields, build the canonical texts from the resulting values, verify the signature and the
 * freshness of its timestamp, and then open a transaction. Inside it the signature is checked for
 * earlier use, the row is written and an event is appended, so row and event commit together or
 * not at all. An update also reads its row a second time under a lock and repeats the merge,
 * because the signature was checked against an unlocked read. The newest signed timestamp is kept
 * on the row and orders later updates.
 */
#include "meshd/services/routes/service_writes.h"

#include <optional>

#include "meshd/frame/coercion.h"
#include "meshd/services/events.h"
#include "meshd/services/field_rules.h"
#include "meshd/services/records.h"
#include "meshd/services/replay_guard.h"
#include "meshd/services/signature_checks.h"
#include "meshd/services/signed_changes.h"
#include "meshd/services/signing.h"
#include "platform/json/writer.h"

namespace meshd::services {

namespace {

namespace db = platform::db;
using platform::json::Json;

// A missing key yields a shared static null, so the result can go straight into a field rule.
// Missing and explicit null look alike here; code that must tell them apart asks body.contains. A
// found value is a reference into body and lives no longer than it.
const Json& svcMember(const Json& body, std::string_view key) {
  static const Json kNull;
  const Json* v = body.find(key);
  return v ? *v : kNull;
}

// "version", else "current_version": the first whose text is not blank.
const Json& svcVersionValue(const Json& body) {
  const Json& v = svcMember(body, "version");
  if (!serviceRegistryFieldText(v).empty()) return v;
  return svcMember(body, "current_version");
}

// Registration passes nullAllowed as true, so null and a missing key both become {}. Update passes
// false and calls this just when the key is present, so an explicit null is refused with 400 and
// does not wipe the stored metadata.
svcResult<Json> svcMetadata(const Json& body, bool nullAllowed) {
  const Json* v = body.find("metadata");
  if (!v || (v->is_null() && nullAllowed)) return Json::object();
  if (!v->is_object()) return svcFail(400, "SERVICE_ID_INVALID", "metadata must be an object");
  return *v;
}

// Gives the text bound to a jsonb parameter; if the value cannot be written out, the JSON literal
// null is bound.
std::string svcJSONText(const Json& v) {
  return platform::json::dump(v).value_or("null");
}

svcResult<std::string> svcRequireHostMode(const Json& v) {
  return serviceRegistryRequireOneOf(v, "host_mode", {"official_only", "allowlist", "public_hostable"});
}

}  // namespace

// The rules run in a fixed order and the first failure answers. No connection is taken from the
// pool here until the fields, signature, wallet and timestamp have passed.
svcResult<Json> serviceRegistryRegisterService(frame::App& app, const platform::Context& ctx,
                                               const Json& body) {
  auto serviceID = serviceRegistryRequireServiceID(svcMember(body, "service_id"));
  if (!serviceID) return std::unexpected(serviceID.error());
  // The uid is computed here from the checked service id; a uid sent in the body is not read.
  const std::string uid = serviceRegistryServiceUID(*serviceID);
  auto owner = serviceRegistryRequireWalletID(svcMember(body, "owner_wallet_id"), "owner_wallet_id");
  if (!owner) return std::unexpected(owner.error());
  auto pubkey = serviceRegistryRequireBase64URL(svcMember(body, "owner_pubkey"), "owner_pubkey");
  if (!pubkey) return std::unexpected(pubkey.error());
  auto version = serviceRegistryRequireVersion(svcVersionValue(body), "version");
  if (!version) return std::unexpected(version.error());
  auto profile = serviceRegistryRequireToken(svcMember(body, "api_profile"), "api_profile", 128);
  if (!profile) return std::unexpected(profile.error());
  auto created = serviceRegistryRequireTimestamp(svcMember(body, "created"), "created");
  if (!created) return std::unexpected(created.error());
  std::string hostMode = "public_hostable";
  // Blank text counts as not given: "" keeps public_hostable, while any other text must be one of
  // the three modes.
  if (!serviceRegistryFieldText(svcMember(body, "host_mode")).empty()) {
    auto m = svcRequireHostMode(svcMember(body, "host_mode"));
    if (!m) return std::unexpected(m.error());
    hostMode = *m;
  }
  std::vector<std::string> caps;
  // A missing or null list means no capabilities, and is signed and stored as an empty list.
  if (const Json* c = body.find("capabilities"); c && !c->is_null()) {
    auto list = serviceRegistryNormalizeStringList(*c, "capabilities");
    if (!list) return std::unexpected(list.error());
    caps = std::move(*list);
  }
  auto metadata = svcMetadata(body, true);
  if (!metadata) return std::unexpected(metadata.error());
  auto signature = serviceRegistryRequireSignature(svcMember(body, "signature"));
  if (!signature) return std::unexpected(signature.error());

  // The v2 text covers the name and description too, so they are read
  // before the signature is checked.
  auto name = serviceRegistryRequireString(svcMember(body, "name"), "name", 255);
  auto description = serviceRegistryOptionalString(svcMember(body, "description"), 2000);
  const Json capsJSON = serviceRegistryStringListJSON(caps);
  // This object serves twice: the signing texts are built from it and it later becomes the event
  // payload. It must hold the normalized values, and a field changed here changes what the owner
  // has to sign.
  Json payload = Json::obj({{"service_uid", uid},
                            {"service_id", *serviceID},
                            {"owner_wallet_id", *owner},
                            {"owner_pubkey", *pubkey},
                            {"name", name ? Json(*name) : Json()},
                            {"description", description ? Json(*description) : Json()},
                            {"current_version", *version},
                            {"api_profile", *profile},
                            {"host_mode", hostMode},
                            {"status", "active"},
                            {"capabilities", capsJSON},
                            {"metadata", *metadata},
                            {"created", *created}});
  // More than one text is built, and the whole set goes to the signature check; Current is the one
  // recorded in the event.
  const auto texts =
      serviceRegistryServiceRegisterTexts(*serviceID, uid, *owner, *profile, *created, payload);
  const std::string& canonical = texts.Current;
  // The key comes from the body itself, so this proves just that the sender holds that key. The
  // wallet check that follows ties the key to the owner named in the request; neither is enough
  // alone.
  if (auto st = serviceRegistryVerifySignedChange(app, ctx, texts, *signature, *pubkey,
                                                  "SERVICE_SIGNATURE_INVALID", false);
      !st)
    return std::unexpected(st.error());
  if (auto st = serviceRegistryAssertWalletMatchesPublicKey(*owner, *pubkey, "SERVICE_OWNER_MISMATCH"); !st)
    return std::unexpected(st.error());
  // A bad name is reported this late on purpose of order: it went into the payload as null, so a
  // wrong signature or wallet is answered first. From here on *name may be read.
  if (!name) return std::unexpected(name.error());
  if (auto st = serviceRegistryCheckFreshCreated(*created, "created"); !st)
    return std::unexpected(st.error());
  // Added after the texts were built, since the canonical text cannot contain itself.
  payload["canonical"] = canonical;

  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return svcFailFrom(conn.error());
  auto tx = conn->begin(ctx);
  if (!tx) return svcFailFrom(tx.error());
  // Runs in the same transaction as the insert and the event, so the check and the write it guards
  // belong to one unit.
  if (auto st = serviceRegistryCheckSignatureUnusedTx(ctx, *tx, *signature); !st)
    return std::unexpected(st.error());
  // ON CONFLICT names no column, so a clash on any unique key of the table skips the insert
  // instead of raising an error. The signed timestamp goes into last_signed_created and is the
  // mark that the first update is compared with.
  auto inserted = tx->exec(
      ctx,
      "INSERT INTO service_registry_services (service_uid, service_id, owner_wallet_id, owner_pubkey, name,"
      " description, current_version, api_profile, host_mode, status, capabilities, metadata, "
      "last_signed_created,"
      " created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 'active', $10::jsonb, "
      "$11::jsonb, $12,"
      " now(), now()) ON CONFLICT DO NOTHING",
      {uid, *serviceID, *owner, *pubkey, *name, db::Param(description), *version, *profile, hostMode,
       serviceRegistryJSONArray(capsJSON), svcJSONText(*metadata), *created});
  if (!inserted) return svcFailFrom(inserted.error());
  // Zero rows means the conflict clause skipped the insert. Returning here leaves the transaction
  // uncommitted and appends no event for a service that was not created.
  if (*inserted == 0) return svcFail(409, "SERVICE_ALREADY_EXISTS", "Service already exists");
  serviceRegistryEventFields ev;
  ev.ServiceID = *serviceID;
  ev.PublisherWalletID = *owner;
  // payload is moved out and must not be read after this line.
  ev.Payload = std::move(payload);
  ev.Signature = *signature;
  // If the event cannot be appended, the function returns before the commit and the new row is not
  // kept.
  if (auto h = serviceRegistryAppendEvent(ctx, *tx, "SERVICE_REGISTER", uid, ev); !h)
    return svcFailFrom(h.error());
  if (auto st = tx->commit(ctx); !st) return svcFailFrom(st.error());
  return Json::obj({{"status", "ok"}, {"service_uid", uid}});
}

// Merges the fields present in the body over the stored record, twice: once to check the signature
// without holding a lock, and once over the locked row. The signature covers the merged result,
// not just the fields that were sent.
svcResult<Json> serviceRegistryUpdateService(frame::App& app, const platform::Context& ctx,
                                             const Json& body) {
  // service_uid wins when it has text; a blank one falls back to service_id.
  std::string lookup = serviceRegistryFieldText(svcMember(body, "service_uid"));
  if (lookup.empty()) lookup = serviceRegistryFieldText(svcMember(body, "service_id"));
  // This read takes no row lock. It supplies the owner, the key and a base for the signature
  // check, but the values written later come from the locked row.
  auto stored = serviceRegistryRequireExistingService(app, ctx, lookup);
  if (!stored) return std::unexpected(stored.error());
  auto owner = serviceRegistryRequireWalletID(svcMember(body, "owner_wallet_id"), "owner_wallet_id");
  if (!owner) return std::unexpected(owner.error());
  if (*owner != stringFromMap(*stored, "owner_wallet_id"))
    return svcFail(403, "SERVICE_OWNER_MISMATCH", "Only service owner can update service");
  // Chosen by presence, not content: {"updated": null, "created": ...} still picks updated, and
  // null then goes to the timestamp rule.
  const Json& updatedValue =
      body.contains("updated") ? svcMember(body, "updated") : svcMember(body, "created");
  auto updated = serviceRegistryRequireTimestamp(updatedValue, "updated");
  if (!updated) return std::unexpected(updated.error());
  auto signature = serviceRegistryRequireSignature(svcMember(body, "signature"));
  if (!signature) return std::unexpected(signature.error());

  // The values after the update over a given stored record; the first
  // failing rule answers.
  auto apply = [&](const Json& base) -> svcResult<Json> {
    // Starts from a full copy, so a field absent from the body keeps its stored value.
    Json next = base;
    if (body.contains("name")) {
      auto v = serviceRegistryRequireString(svcMember(body, "name"), "name", 255);
      if (!v) return std::unexpected(v.error());
      next["name"] = *v;
    }
    // When the rule yields no text, null is stored, which is how a description gets cleared.
    if (body.contains("description")) {
      auto v = serviceRegistryOptionalString(svcMember(body, "description"), 2000);
      next["description"] = v ? Json(*v) : Json();
    }
    // Presence decides here, unlike in registration. With version "" and current_version "1.2.0",
    // registration takes "1.2.0", but an update hands "" to the version rule.
    if (body.contains("version") || body.contains("current_version")) {
      const Json& raw =
          body.contains("version") ? svcMember(body, "version") : svcMember(body, "current_version");
      auto v = serviceRegistryRequireVersion(raw, "version");
      if (!v) return std::unexpected(v.error());
      next["current_version"] = *v;
    }
    if (body.contains("api_profile")) {
      auto v = serviceRegistryRequireToken(svcMember(body, "api_profile"), "api_profile", 128);
      if (!v) return std::unexpected(v.error());
      next["api_profile"] = *v;
    }
    if (body.contains("host_mode")) {
      auto v = svcRequireHostMode(svcMember(body, "host_mode"));
      if (!v) return std::unexpected(v.error());
      next["host_mode"] = *v;
    }
    if (body.contains("status")) {
      auto v = serviceRegistryRequireOneOf(svcMember(body, "status"), "status",
                                           {"active", "deprecated", "revoked"});
      if (!v) return std::unexpected(v.error());
      next["status"] = *v;
    }
    if (body.contains("capabilities")) {
      auto v = serviceRegistryNormalizeStringList(svcMember(body, "capabilities"), "capabilities");
      if (!v) return std::unexpected(v.error());
      next["capabilities"] = serviceRegistryStringListJSON(*v);
    }
    // The false argument makes an explicit null an error.
    if (body.contains("metadata")) {
      auto v = svcMetadata(body, false);
      if (!v) return std::unexpected(v.error());
      next["metadata"] = *v;
    }
    return next;
  };
  // The uid and service id are taken from the stored record and the profile from the merged one,
  // so a body cannot sign its way onto another service's ids.
  auto signingOf = [&](const Json& next) {
    return serviceRegistryServiceUpdateTexts(stringFromMap(*stored, "service_uid"),
                                             stringFromMap(*stored, "service_id"), *owner,
                                             stringFromMap(next, "api_profile"), *updated, next);
  };
  auto next = apply(*stored);
  if (!next) return std::unexpected(next.error());
  const auto texts = signingOf(*next);
  const std::string& canonical = texts.Current;
  // The key is the stored one; an owner_pubkey in the body is never read, and so an update cannot
  // swap the key.
  if (auto st = serviceRegistryVerifySignedChange(app, ctx, texts, *signature,
                                                  stringFromMap(*stored, "owner_pubkey"),
                                                  "SERVICE_SIGNATURE_INVALID", false);
      !st)
    return std::unexpected(st.error());
  if (auto st = serviceRegistryCheckFreshCreated(*updated, "updated"); !st)
    return std::unexpected(st.error());

  const std::string uid = stringFromMap(*stored, "service_uid");
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return svcFailFrom(conn.error());
  auto tx = conn->begin(ctx);
  if (!tx) return svcFailFrom(tx.error());
  // Comes before the row lock, so that the limits are in place while the lock is waited for.
  if (auto st = serviceRegistrySetLocalMutationTimeouts(ctx, *tx); !st) return svcFailFrom(st.error());
  // The row as it is now, locked: the checks and the values after the update
  // are taken from it, so two updates cannot both pass on one old read.
  auto locked = serviceRegistryLockServiceTx(ctx, *tx, uid);
  // There are two layers: the outer one is a failed query, the inner one a row that is gone since
  // the first read.
  if (!locked) return svcFailFrom(locked.error());
  if (!*locked) return svcFail(404, "SERVICE_NOT_FOUND", "Service not found");
  // Compared with the locked row's mark, not the earlier read, so an update that committed in
  // between counts.
  if (auto st = serviceRegistryCheckLaterCreated(*updated, frame::member(**locked, "last_signed_created"));
      !st)
    return std::unexpected(st.error());
  // Merges the same body again, now over the row that will be overwritten.
  auto fresh = apply(**locked);
  if (!fresh) return std::unexpected(fresh.error());
  // Equal texts mean the owner signed exactly what is about to be written. Say this request
  // changes just the name and another update commits a new api_profile in between: the fresh merge
  // carries the new profile, its text differs from the signed one, and the answer is 409 instead
  // of a write nobody signed.
  if (signingOf(*fresh).Current != canonical)
    return svcFail(409, "SERVICE_REGISTRY_CONFLICT", "Service changed while the update was checked");
  if (auto st = serviceRegistryCheckSignatureUnusedTx(ctx, *tx, *signature); !st)
    return std::unexpected(st.error());
  const Json& n = *fresh;
  const std::string status = stringFromMap(n, "status");
  // revoked_at is stamped on the first move to revoked and then kept: revoked, active, revoked
  // again still shows the first time, and going back to active does not clear it. A null
  // description is bound as SQL NULL, not as empty text.
  auto upd = tx->exec(
      ctx,
      "UPDATE service_registry_services SET name = $2, description = $3, current_version = $4, api_profile = "
      "$5,"
      " host_mode = $6, status = $7, capabilities = $8::jsonb, metadata = $9::jsonb, last_signed_created = "
      "$10,"
      " updated_at = now(), revoked_at = CASE WHEN $7 = 'revoked' AND revoked_at IS NULL THEN now() ELSE "
      "revoked_at END"
      " WHERE service_uid = $1",
      {uid, stringFromMap(n, "name"),
       frame::member(n, "description").is_null() ? db::Param(std::nullopt)
                                                 : db::Param(stringFromMap(n, "description")),
       stringFromMap(n, "current_version"), stringFromMap(n, "api_profile"), stringFromMap(n, "host_mode"),
       status, serviceRegistryJSONArray(frame::member(n, "capabilities")),
       serviceRegistryJSONObject(frame::member(n, "metadata")), *updated});
  if (!upd) return svcFailFrom(upd.error());
  serviceRegistryEventFields ev;
  ev.ServiceID = stringFromMap(n, "service_id");
  ev.PublisherWalletID = *owner;
  ev.Signature = *signature;
  // Built from the merge over the locked row, so the event records the same values as the UPDATE.
  // The description is passed as Json, which keeps null distinct from "".
  ev.Payload = Json::obj({{"service_uid", uid},
                          {"service_id", stringFromMap(n, "service_id")},
                          {"name", stringFromMap(n, "name")},
                          {"description", frame::member(n, "description")},
                          {"current_version", stringFromMap(n, "current_version")},
                          {"api_profile", stringFromMap(n, "api_profile")},
                          {"host_mode", stringFromMap(n, "host_mode")},
                          {"status", status},
                          {"capabilities", frame::member(n, "capabilities")},
                          {"metadata", frame::member(n, "metadata")},
                          {"updated", *updated},
                          {"canonical", canonical}});
  if (auto h = serviceRegistryAppendEvent(ctx, *tx, "SERVICE_UPDATE", uid, ev); !h)
    return svcFailFrom(h.error());
  // Until this succeeds neither the new values nor the event are kept, and the row stays locked.
  if (auto st = tx->commit(ctx); !st) return svcFailFrom(st.error());
  return Json::obj({{"status", "ok"}, {"service_uid", uid}});
}

}  // namespace meshd::services
