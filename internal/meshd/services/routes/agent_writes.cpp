/*
 * Applies signed changes to the agents of a service: registering, refreshing a listing that
 * already exists, allowing or denying, and revoking. The three request handlers validate the body,
 * rebuild the text that was signed, verify the signature and the age of "created", and only then
 * open a transaction. Registration tries a plain insert and, when the row is already there, hands
 * its verified record to the refresh path; allow, deny and revoke share one routine that locks the
 * row and commits. The changed row and its event are written in the same transaction, so neither
 * is stored without the other. The row's last_signed_created ties requests together: each write
 * stores its own "created", and later changes are compared with it under the row lock.
 */
#include "meshd/services/routes/agent_writes.h"

#include <functional>

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/services/events.h"
#include "meshd/services/field_rules.h"
#include "meshd/services/records.h"
#include "meshd/services/replay_guard.h"
#include "meshd/services/signature_checks.h"
#include "meshd/services/signed_changes.h"
#include "meshd/services/signing.h"

namespace meshd::services {

namespace {

namespace db = platform::db;

// A missing member reads as JSON null, so the field checks see one case for "absent" and "null".
// The result refers into body or to the static null, so body must outlive it.
const Json& agentMember(const Json& body, std::string_view key) {
  static const Json kNull;
  const Json* v = body.find(key);
  return v ? *v : kNull;
}

// Absent and null both become an empty object, so later code can store the result as a JSON object
// without another check. A list, string or number is refused with 400.
svcResult<Json> agentMetadata(const Json& body) {
  const Json* v = body.find("metadata");
  if (!v || v->is_null()) return Json::object();
  if (!v->is_object()) return svcFail(400, "SERVICE_ID_INVALID", "metadata must be an object");
  return *v;
}

// The owner's stored "official" value read the loose way of the Part: true
// unless null, false, an empty list, "" or exactly "0".
bool agentOfficialFromBody(const Json& v) {
  // The order of the type tests matters, as each accessor is reached only after its type is
  // confirmed. The string "false" counts as true here, and so does "00", because only "" and "0"
  // are excluded.
  if (v.is_null()) return false;
  if (v.is_bool()) return v.as_bool();
  if (v.is_array()) return !v.as_array().empty();
  if (v.is_string()) return !v.as_string().empty() && v.as_string() != "0";
  // A number is judged by its text form, so it is false only when that text is exactly "0".
  if (v.is_number()) return frame::valueToLegacyString(v) != "0";
  // What is left, such as an object, counts as true even when it is empty.
  return true;
}

// Expects a row already locked in tx. With an unlocked read, two requests arriving together could
// both be compared with the same old last_signed_created and both go through.
svcStatus agentCheckLockedAndUnused(const platform::Context& ctx, db::Tx& tx, const Json& locked,
                                    int64_t created, const std::string& signature) {
  if (auto st = serviceRegistryCheckLaterCreated(created, frame::member(locked, "last_signed_created")); !st)
    return st;
  return serviceRegistryCheckSignatureUnusedTx(ctx, tx, signature);
}

// The owner's or operator's decision about an agent: the row locked and
// re-checked inside the transaction, the change and its event, the commit.
using agentDecisionWrite = std::function<svcStatus(db::Tx& tx, const Json& locked)>;
// Runs write once, synchronously, between the checks and the commit, so callers may pass a lambda
// that captures their locals by reference. The locked row given to write lives only for that call.
// A failure in the checks or in write returns before the commit is reached.
svcStatus agentDecideLocked(frame::App& app, const platform::Context& ctx, const std::string& agentID,
                            int64_t created, const std::string& signature, const agentDecisionWrite& write) {
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return svcFailFrom(conn.error());
  auto tx = conn->begin(ctx);
  if (!tx) return svcFailFrom(tx.error());
  auto lockedRow = serviceRegistryLockAgentTx(ctx, *tx, agentID);
  if (!lockedRow) return svcFailFrom(lockedRow.error());
  // The caller found the agent earlier without a lock, so the row may have gone since then; that
  // is answered as 404, not as a database failure.
  if (!*lockedRow) return svcFail(404, "AGENT_NOT_FOUND", "Agent not found");
  if (auto st = agentCheckLockedAndUnused(ctx, *tx, **lockedRow, created, signature); !st) return st;
  if (auto st = write(*tx, **lockedRow); !st) return st;
  if (auto st = tx->commit(ctx); !st) return svcFailFrom(st.error());
  return {};
}

}  // namespace

// Creates a pending agent, or passes on to serviceRegistryRefreshExistingAgent when the insert
// meets an existing row. Fields are validated one after another and the first bad one decides the
// error, before a connection is taken for the write.
svcResult<Json> serviceRegistryRegisterAgent(frame::App& app, const platform::Context& ctx,
                                             const Json& body) {
  // service_uid wins when both identifiers are sent; service_id is read only if the first gives
  // empty text.
  std::string lookup = serviceRegistryFieldText(agentMember(body, "service_uid"));
  if (lookup.empty()) lookup = serviceRegistryFieldText(agentMember(body, "service_id"));
  auto service = serviceRegistryRequireExistingService(app, ctx, lookup);
  if (!service) return std::unexpected(service.error());
  if (stringFromMap(*service, "status") != "active")
    return svcFail(404, "SERVICE_NOT_FOUND", "Service is not active");
  auto op = serviceRegistryRequireWalletID(agentMember(body, "operator_wallet_id"), "operator_wallet_id");
  if (!op) return std::unexpected(op.error());
  auto pubkey = serviceRegistryRequireBase64URL(agentMember(body, "agent_pubkey"), "agent_pubkey");
  if (!pubkey) return std::unexpected(pubkey.error());
  auto domain = serviceRegistryRequireDomain(agentMember(body, "domain"));
  if (!domain) return std::unexpected(domain.error());
  auto baseURL = serviceRegistryRequirePublicHTTPSURL(agentMember(body, "base_url"), "base_url");
  if (!baseURL) return std::unexpected(baseURL.error());
  auto version = serviceRegistryRequireVersion(agentMember(body, "version"), "version");
  if (!version) return std::unexpected(version.error());
  auto profile = serviceRegistryRequireToken(agentMember(body, "api_profile"), "api_profile", 128);
  if (!profile) return std::unexpected(profile.error());
  auto created = serviceRegistryRequireTimestamp(agentMember(body, "created"), "created");
  if (!created) return std::unexpected(created.error());
  auto signature = serviceRegistryRequireSignature(agentMember(body, "signature"));
  if (!signature) return std::unexpected(signature.error());
  // Capabilities are optional: absent or null leaves the list empty, while a value that cannot be
  // normalized fails the request.
  std::vector<std::string> caps;
  if (const Json* c = body.find("capabilities"); c && !c->is_null()) {
    auto list = serviceRegistryNormalizeStringList(*c, "capabilities");
    if (!list) return std::unexpected(list.error());
    caps = std::move(*list);
  }
  auto metadata = agentMetadata(body);
  if (!metadata) return std::unexpected(metadata.error());

  const std::string uid = stringFromMap(*service, "service_uid");
  // The id is built from service, domain and operator. The same operator registering the same
  // domain again therefore meets its own row, while a new operator on that domain brings a
  // different id and is handled as a rotation.
  const std::string agentID = serviceRegistryAgentID(uid, *domain, *op);
  // Trailing slashes are cut from a copy so that the health path is joined with a single slash: a
  // base ending in "/api//" is cut to "/api" before the suffix is added. The stored base_url keeps
  // the validated form.
  std::string trimmedBase = *baseURL;
  while (!trimmedBase.empty() && trimmedBase.back() == '/') trimmedBase.pop_back();
  const std::string healthURL = trimmedBase + "/.well-known/orvek/service-health";
  const Json capsJSON = serviceRegistryStringListJSON(caps);
  Json record = Json::obj({{"agent_id", agentID},
                           {"service_uid", uid},
                           {"service_id", stringFromMap(*service, "service_id")},
                           {"operator_wallet_id", *op},
                           {"agent_pubkey", *pubkey},
                           {"domain", *domain},
                           {"base_url", *baseURL},
                           {"health_url", healthURL},
                           {"version", *version},
                           {"api_profile", *profile},
                           {"status", "pending"},
                           {"capabilities", capsJSON},
                           {"metadata", *metadata}});
  // The record goes in before approval_status and official are added, so the signed text cannot
  // depend on these two; they are settled further down by the service's admission rules.
  const auto texts =
      serviceRegistryAgentRegisterTexts(uid, agentID, *domain, *op, *version, *profile, *created, record);
  const std::string& canonical = texts.Current;
  // The key comes from the request itself, so this step proves only that the sender holds it. The
  // wallet check that follows ties the key to the operator; without it a key could register an
  // agent under a wallet it does not belong to. The final false refuses the old text form, which
  // is why canonical can be fixed to the current one beforehand.
  if (auto st = serviceRegistryVerifySignedChange(app, ctx, texts, *signature, *pubkey,
                                                  "AGENT_SIGNATURE_INVALID", false);
      !st)
    return std::unexpected(st.error());
  if (auto st = serviceRegistryAssertWalletMatchesPublicKey(*op, *pubkey, "AGENT_OPERATOR_MISMATCH"); !st)
    return std::unexpected(st.error());
  // Approval and the official flag are derived from the service and the operator wallet, not read
  // from the request body.
  auto admitted = serviceRegistryAdmitAgent(*service, *op);
  if (!admitted) return std::unexpected(admitted.error());
  const bool official = admitted->Official;
  const std::string approval = admitted->Approval;
  if (auto st = serviceRegistryCheckFreshCreated(*created, "created"); !st)
    return std::unexpected(st.error());
  record["approval_status"] = approval;
  record["official"] = official;

  // The event payload is a copy of the record plus "created" and the signed text, so the event
  // carries what is needed to check the signature again.
  Json payload = record;
  payload["created"] = *created;
  payload["canonical"] = canonical;

  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return svcFailFrom(conn.error());
  {
    auto tx = conn->begin(ctx);
    if (!tx) return svcFailFrom(tx.error());
    if (auto st = serviceRegistrySetLocalMutationTimeouts(ctx, *tx); !st) return svcFailFrom(st.error());
    // Checked inside the transaction that will append the event holding this signature.
    if (auto st = serviceRegistryCheckSignatureUnusedTx(ctx, *tx, *signature); !st)
      return std::unexpected(st.error());
    // ON CONFLICT names no target, so a clash on any unique key yields zero rows instead of an
    // error. One row means a new agent; zero means the id or another unique value is taken and the
    // refresh path decides.
    auto inserted =
        tx->exec(ctx,
                 "INSERT INTO service_registry_agents (agent_id, service_uid, service_id, "
                 "operator_wallet_id, agent_pubkey,"
                 " domain, base_url, health_url, version, api_profile, status, approval_status, official, "
                 "capabilities,"
                 " metadata, last_signed_created, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, "
                 "$7, $8, $9, $10,"
                 " 'pending', $11, $12, $13::jsonb, $14::jsonb, $15, now(), now()) ON CONFLICT DO NOTHING",
                 {agentID, uid, stringFromMap(*service, "service_id"), *op, *pubkey, *domain, *baseURL,
                  healthURL, *version, *profile, approval, official, serviceRegistryJSONArray(capsJSON),
                  serviceRegistryJSONObject(*metadata), *created});
    if (!inserted) return svcFailFrom(inserted.error());
    if (*inserted == 1) {
      serviceRegistryEventFields ev;
      ev.ServiceID = stringFromMap(*service, "service_id");
      ev.AgentID = agentID;
      ev.PublisherWalletID = *op;
      // Moving the payload is fine here because this branch returns on each path; the refresh call
      // below is reached only when the payload is still intact.
      ev.Payload = std::move(payload);
      ev.Signature = *signature;
      if (auto h = serviceRegistryAppendEvent(ctx, *tx, "SERVICE_AGENT_REGISTER", uid, ev); !h)
        return svcFailFrom(h.error());
      if (auto st = tx->commit(ctx); !st) return svcFailFrom(st.error());
      return Json::obj({{"status", "ok"},
                        {"agent_id", agentID},
                        {"approval_status", approval},
                        {"verification_required", true}});
    }
    // Nothing was inserted, so this transaction is ended. The inner scope destroys tx before its
    // connection is released.
    if (auto st = tx->rollback(ctx); !st) return svcFailFrom(st.error());
  }
  // The refresh acquires its own connection. Keeping this one would make a single request hold two
  // from the pool, and under load such requests could wait on each other.
  conn->release();
  return serviceRegistryRefreshExistingAgent(app, ctx, *service, record, std::move(payload), *signature,
                                             *created, canonical, body);
}

// Updates a listing that is already taken, using a record whose signature the caller has verified.
// It finds the row, locks it, repeats the decisions on the locked copy, and then writes the row
// and a SERVICE_AGENT_UPDATE event together. Payload is taken by value because it is extended here
// before being stored.
svcResult<Json> serviceRegistryRefreshExistingAgent(frame::App& app, const platform::Context& ctx,
                                                    const Json& service, const Json& record, Json payload,
                                                    const std::string& signature, int64_t created,
                                                    const std::string& canonical, const Json& body) {
  const std::string newID = stringFromMap(record, "agent_id");
  const std::string uid = stringFromMap(record, "service_uid");
  const std::string domain = stringFromMap(record, "domain");
  // This lookup holds no lock and serves only to learn the id to lock. The values that decide the
  // outcome are read again from the locked row.
  auto found = serviceRegistryFindAgentByIDOrDomain(app, ctx, newID, uid, domain);
  if (!found) return svcFailFrom(found.error());
  auto taken = [] {
    return svcFail(409, "AGENT_ALREADY_EXISTS", "Agent already exists for this service/domain");
  };
  if (!*found) return taken();
  const std::string foundID = stringFromMap(**found, "agent_id");

  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return svcFailFrom(conn.error());
  auto tx = conn->begin(ctx);
  if (!tx) return svcFailFrom(tx.error());
  if (auto st = serviceRegistrySetLocalMutationTimeouts(ctx, *tx); !st) return svcFailFrom(st.error());
  auto lockedRow = serviceRegistryLockAgentTx(ctx, *tx, foundID);
  if (!lockedRow) return svcFailFrom(lockedRow.error());
  if (!*lockedRow) return taken();
  const Json& locked = **lockedRow;
  // The row may have changed between lookup and lock, and a match by id alone need not be for this
  // service and domain. A banned agent gets the same 409, so registering again does not lift a
  // ban.
  if (stringFromMap(locked, "service_uid") != uid || stringFromMap(locked, "domain") != domain ||
      stringFromMap(locked, "status") == "banned")
    return taken();
  const std::string oldOperator = stringFromMap(locked, "operator_wallet_id");
  const std::string newOperator = stringFromMap(record, "operator_wallet_id");
  // True when the id, operator or key differs. Operator A replaced by B on the same domain is a
  // rotation; the same operator and key sending a new version or base_url is not, and keeps its
  // health history.
  const bool rotated = foundID != newID || oldOperator != newOperator ||
                       stringFromMap(locked, "agent_pubkey") != stringFromMap(record, "agent_pubkey");
  // The owner's "deny" or revocation stands until the owner allows the agent.
  if (auto st = serviceRegistryAgentOwnerDecisionStands(locked); !st) return std::unexpected(st.error());
  // Another operator takes over a listing only with the current operator's
  // or the owner's signature over the same registration text.
  if (oldOperator != newOperator) {
    std::string auth = serviceRegistryFieldText(agentMember(body, "authorization_signature"));
    bool authorized = false;
    // The current agent key is tried first and the owner's key only if that fails. Both must cover
    // the new registration's canonical text, so a consent given for another registration does not
    // fit. An absent or empty field leaves authorized false and ends in the 403 below.
    if (!auth.empty()) {
      authorized =
          serviceRegistryVerifySignature(app, ctx, canonical, auth, stringFromMap(locked, "agent_pubkey"),
                                         "AGENT_SIGNATURE_INVALID")
              .has_value() ||
          serviceRegistryVerifySignature(app, ctx, canonical, auth, stringFromMap(service, "owner_pubkey"),
                                         "AGENT_SIGNATURE_INVALID")
              .has_value();
    }
    if (!authorized)
      return svcFail(
          403, "AGENT_OPERATOR_MISMATCH",
          "Agent is run by another operator: authorization_signature of that operator or the service "
          "owner is required");
    // The consent passes the same unused-signature check as the registration's own signature, in
    // the same transaction.
    if (auto st = serviceRegistryCheckSignatureUnusedTx(ctx, *tx, auth); !st)
      return std::unexpected(st.error());
    // Relays that replay the change check the same authorization.
    payload["authorization_signature"] = auth;
  }
  if (auto st = agentCheckLockedAndUnused(ctx, *tx, locked, created, signature); !st)
    return std::unexpected(st.error());

  // The new state is worked out from the locked row, the rotation flag and the approval granted at
  // admission, so earlier decisions on the agent are taken into account.
  auto [status, approval] =
      serviceRegistryAgentRefreshState(locked, rotated, stringFromMap(record, "approval_status"));
  // Health checks are stored under the old id and describe the previous operator or key. They are
  // removed while foundID still names the row, before the update below may change it.
  if (rotated) {
    auto del = tx->exec(ctx, "DELETE FROM service_registry_health_checks WHERE agent_id = $1", {foundID});
    if (!del) return svcFailFrom(del.error());
  }
  // The row is matched by the old id in $1 and receives the new one from $2. $15 is the rotation
  // flag: when true, score, latency, success rate and the seen times are reset, so a new identity
  // does not inherit them. revoked_at survives only if the new status is revoked or banned.
  // Service and domain are not written because they were checked equal, and created_at keeps the
  // first registration's time.
  auto upd = tx->exec(
      ctx,
      "UPDATE service_registry_agents SET agent_id = $2, operator_wallet_id = $3, agent_pubkey = $4, "
      "base_url = $5,"
      " health_url = $6, version = $7, api_profile = $8, official = $9, status = $10, approval_status = $11,"
      " capabilities = $12::jsonb, metadata = $13::jsonb, last_signed_created = $14, updated_at = now(),"
      " availability_score = CASE WHEN $15 THEN 0 ELSE availability_score END,"
      " latency_ms = CASE WHEN $15 THEN NULL ELSE latency_ms END,"
      " success_rate = CASE WHEN $15 THEN NULL ELSE success_rate END,"
      " last_seen = CASE WHEN $15 THEN NULL ELSE last_seen END,"
      " last_success_at = CASE WHEN $15 THEN NULL ELSE last_success_at END,"
      " last_failure_at = CASE WHEN $15 THEN NULL ELSE last_failure_at END,"
      " revoked_at = CASE WHEN $10 IN ('revoked', 'banned') THEN revoked_at ELSE NULL END"
      " WHERE agent_id = $1",
      {foundID, newID, newOperator, stringFromMap(record, "agent_pubkey"), stringFromMap(record, "base_url"),
       stringFromMap(record, "health_url"), stringFromMap(record, "version"),
       stringFromMap(record, "api_profile"), serviceRegistryTruthy(frame::member(record, "official")), status,
       approval, serviceRegistryJSONArray(frame::member(record, "capabilities")),
       serviceRegistryJSONObject(frame::member(record, "metadata")), created, rotated});
  if (!upd) return svcFailFrom(upd.error());
  // The payload still holds the "pending" status and admission approval from the record. Both are
  // overwritten with what was actually stored, and previous_agent_id is added on a rotation so the
  // old id can be linked to the new one.
  payload["idempotent_update"] = true;
  payload["rotated_agent_id"] = rotated;
  if (rotated) payload["previous_agent_id"] = foundID;
  payload["status"] = status;
  payload["approval_status"] = approval;
  serviceRegistryEventFields ev;
  ev.ServiceID = stringFromMap(service, "service_id");
  ev.AgentID = newID;
  ev.PublisherWalletID = newOperator;
  ev.Payload = std::move(payload);
  ev.Signature = signature;
  if (auto h = serviceRegistryAppendEvent(ctx, *tx, "SERVICE_AGENT_UPDATE",
                                          stringFromMap(service, "service_uid"), ev);
      !h)
    return svcFailFrom(h.error());
  if (auto st = tx->commit(ctx); !st) return svcFailFrom(st.error());
  return Json::obj({{"status", "ok"},
                    {"agent_id", newID},
                    {"approval_status", approval},
                    {"verification_required", true},
                    {"updated", true}});
}

// Serves both allow and deny. The wallet must be the service owner's and the signature must match
// the owner's stored key, not one from the request. The decision then goes through
// agentDecideLocked.
svcResult<Json> serviceRegistryAllowAgent(frame::App& app, const platform::Context& ctx, const Json& body,
                                          bool allow) {
  auto agent =
      serviceRegistryRequireExistingAgent(app, ctx, serviceRegistryFieldText(agentMember(body, "agent_id")));
  if (!agent) return std::unexpected(agent.error());
  auto service = serviceRegistryRequireExistingService(app, ctx, stringFromMap(*agent, "service_uid"));
  if (!service) return std::unexpected(service.error());
  auto owner = serviceRegistryRequireWalletID(agentMember(body, "owner_wallet_id"), "owner_wallet_id");
  if (!owner) return std::unexpected(owner.error());
  if (*owner != stringFromMap(*service, "owner_wallet_id"))
    return svcFail(403, "SERVICE_OWNER_MISMATCH", "Only service owner can allow or deny agents");
  auto signature = serviceRegistryRequireSignature(agentMember(body, "signature"));
  if (!signature) return std::unexpected(signature.error());
  auto created = serviceRegistryRequireTimestamp(agentMember(body, "created"), "created");
  if (!created) return std::unexpected(created.error());
  const std::string agentID = stringFromMap(*agent, "agent_id");
  const std::string uid = stringFromMap(*service, "service_uid");
  // The v2 text names the official flag written: the request's, else the
  // stored one. The old text writes no flag of its own, so it is taken only
  // from a request that sends none.
  const Json* officialValue = body.find("official");
  // A sent flag is used even if it is null, which reads as false; only a missing member falls back
  // to the stored value.
  const bool signedOfficial = officialValue ? agentOfficialFromBody(*officialValue)
                                            : serviceRegistryTruthy(frame::member(*agent, "official"));
  const auto texts = serviceRegistryAgentDecisionTexts(allow, uid, agentID, *owner, *created, signedOfficial);
  auto signedText =
      serviceRegistryVerifySignedChange(app, ctx, texts, *signature, stringFromMap(*service, "owner_pubkey"),
                                        "SERVICE_SIGNATURE_INVALID", officialValue == nullptr);
  if (!signedText) return std::unexpected(signedText.error());
  // Which text matched decides two things later: where the official flag comes from, and which
  // canonical text goes into the event. Storing the other text would leave an event whose
  // signature does not fit.
  const bool legacy = *signedText == serviceRegistrySignedText::Legacy;
  const std::string& canonical = legacy ? texts.Legacy : texts.Current;
  if (auto st = serviceRegistryCheckFreshCreated(*created, "created"); !st)
    return std::unexpected(st.error());

  const std::string approval = allow ? "approved" : "denied";
  auto done = agentDecideLocked(
      app, ctx, agentID, *created, *signature, [&](db::Tx& tx, const Json& locked) -> svcStatus {
        // Allow keeps the status of the locked row, so an agent that is revoked stays revoked at
        // this step while its approval changes. Deny sets the status to revoked.
        const std::string status = allow ? stringFromMap(locked, "status") : "revoked";
        // The old text does not name the flag, so the value in the locked row is kept. With the
        // current text the signed value is written, so row, event and signature agree.
        const bool official =
            legacy ? serviceRegistryTruthy(frame::member(locked, "official")) : signedOfficial;
        // revoked_by_owner becomes true on deny and false on allow. revoked_at is filled only when
        // it is empty, so a second deny keeps the time of the first, and allow leaves it as it is.
        auto upd = tx.exec(
            ctx,
            "UPDATE service_registry_agents SET approval_status = $2, status = $3, official = $4, updated_at "
            "= now(),"
            " last_signed_created = $5, revoked_by_owner = $6,"
            " revoked_at = CASE WHEN $3 = 'revoked' AND revoked_at IS NULL THEN now() ELSE revoked_at END"
            " WHERE agent_id = $1",
            {agentID, approval, status, official, *created, !allow});
        if (!upd) return svcFailFrom(upd.error());
        serviceRegistryEventFields ev;
        ev.ServiceID = stringFromMap(*service, "service_id");
        ev.AgentID = agentID;
        ev.PublisherWalletID = *owner;
        ev.Signature = *signature;
        ev.Payload = Json::obj({{"agent_id", agentID},
                                {"allow", allow},
                                {"official", official},
                                {"created", *created},
                                {"canonical", canonical}});
        if (auto h = serviceRegistryAppendEvent(ctx, tx, allow ? "SERVICE_AGENT_ALLOW" : "SERVICE_AGENT_DENY",
                                                uid, ev);
            !h)
          return svcFailFrom(h.error());
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return Json::obj({{"status", "ok"}, {"agent_id", agentID}, {"approval_status", approval}});
}

// Either the agent's operator or the service owner may revoke. The wallet named in the request
// selects the stored key that the signature must match, and the update remembers whether it was
// the owner who acted.
svcResult<Json> serviceRegistryRevokeAgent(frame::App& app, const platform::Context& ctx, const Json& body) {
  auto agent =
      serviceRegistryRequireExistingAgent(app, ctx, serviceRegistryFieldText(agentMember(body, "agent_id")));
  if (!agent) return std::unexpected(agent.error());
  auto service = serviceRegistryRequireExistingService(app, ctx, stringFromMap(*agent, "service_uid"));
  if (!service) return std::unexpected(service.error());
  const Json* walletValue = nullptr;
  // The first name present wins, whatever its value. With wallet_id set to null and a good
  // operator_wallet_id, the null is what gets validated.
  for (std::string_view key : {"wallet_id", "operator_wallet_id", "owner_wallet_id"}) {
    if ((walletValue = body.find(key))) break;
  }
  auto wallet = serviceRegistryRequireWalletID(walletValue ? *walletValue : Json(), "wallet_id");
  if (!wallet) return std::unexpected(wallet.error());
  std::string key;
  // The owner is tested first, so a wallet that is both owner and operator counts as the owner:
  // the owner's key is used and the revocation is marked as the owner's.
  const bool byOwner = *wallet == stringFromMap(*service, "owner_wallet_id");
  if (byOwner) {
    key = stringFromMap(*service, "owner_pubkey");
  } else if (*wallet == stringFromMap(*agent, "operator_wallet_id")) {
    key = stringFromMap(*agent, "agent_pubkey");
  } else {
    return svcFail(403, "SERVICE_OWNER_MISMATCH", "Only agent operator or service owner can revoke agent");
  }
  auto signature = serviceRegistryRequireSignature(agentMember(body, "signature"));
  if (!signature) return std::unexpected(signature.error());
  auto created = serviceRegistryRequireTimestamp(agentMember(body, "created"), "created");
  if (!created) return std::unexpected(created.error());
  const std::string agentID = stringFromMap(*agent, "agent_id");
  const std::string uid = stringFromMap(*service, "service_uid");
  // The wallet is part of the signed text, so a signature made for one role's wallet does not fit
  // a request naming another.
  const std::string canonical =
      serviceRegistryCanonicalBuild("service_agent_revoke", {{"service_uid", uid},
                                                             {"agent_id", agentID},
                                                             {"wallet_id", *wallet},
                                                             {"created", std::to_string(*created)}});
  if (auto st =
          serviceRegistryVerifySignature(app, ctx, canonical, *signature, key, "AGENT_SIGNATURE_INVALID");
      !st)
    return std::unexpected(st.error());
  if (auto st = serviceRegistryCheckFreshCreated(*created, "created"); !st)
    return std::unexpected(st.error());

  auto done =
      agentDecideLocked(app, ctx, agentID, *created, *signature, [&](db::Tx& tx, const Json&) -> svcStatus {
        // The OR keeps an earlier owner's mark: true OR false stays true when the operator revokes
        // afterwards, so the operator cannot clear the owner's decision this way. COALESCE
        // likewise keeps the first revocation time when the agent is revoked again.
        auto upd = tx.exec(ctx,
                           "UPDATE service_registry_agents SET status = 'revoked', updated_at = now(),"
                           " last_signed_created = $2, revoked_by_owner = revoked_by_owner OR $3,"
                           " revoked_at = COALESCE(revoked_at, now()) WHERE agent_id = $1",
                           {agentID, *created, byOwner});
        if (!upd) return svcFailFrom(upd.error());
        serviceRegistryEventFields ev;
        ev.ServiceID = stringFromMap(*service, "service_id");
        ev.AgentID = agentID;
        ev.PublisherWalletID = *wallet;
        ev.Signature = *signature;
        // The canonical text is stored beside the signature so the event can be verified without
        // rebuilding it from the row.
        ev.Payload = Json::obj({{"agent_id", agentID}, {"created", *created}, {"canonical", canonical}});
        if (auto h = serviceRegistryAppendEvent(ctx, tx, "SERVICE_AGENT_REVOKE", uid, ev); !h)
          return svcFailFrom(h.error());
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return Json::obj({{"status", "ok"}, {"agent_id", agentID}});
}

}  // namespace meshd::services
