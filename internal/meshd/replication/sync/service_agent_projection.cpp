// The agent events of the service registry replayed on this relay. Order is
// kept per agent by the signed time of the last event applied to it, and a
// revocation or denial by the service owner stands until the owner allows
// the agent again, so an older registration re-applied by repair never
// brings a revoked agent back.
#include <tuple>

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/replication/sync/service_registry_projection.h"
#include "meshd/services/services.h"

namespace meshd::replication {

namespace {

using platform::json::Json;
namespace db = platform::db;
namespace svc = meshd::services;

// Tells whether the payload's "canonical" field is exactly the given text. A payload without the
// field gives false, so an event that doesn't state its signed text is refused. The owner's
// decision and the revocation use this check; the upsert goes through svcProjSignedText, which
// also refuses the legacy text.
bool agentProjCanonicalIs(const Json& payload, const std::string& canonical) {
  const Json* given = payload.find("canonical");
  return given && frame::valueToLegacyString(*given) == canonical;
}

// Finds the row an upsert has to work on, either under the agent's own id or as the listing that
// already holds the same domain within the service. The id is derived from service, domain and
// operator, so another operator's event carries another id, and only the second condition can find
// the listing it wants to take over. An empty optional means that there is no row yet; an error
// means that the database failed.
platform::Result<std::optional<Json>> agentProjFindByIDOrDomainTx(const platform::Context& ctx, db::Tx& tx,
                                                                  const std::string& agentID, const std::string& uid,
                                                                  const std::string& domain) {
  // An exact id match sorts before a domain match. If operator A's listing is row a1 and an event
  // from operator B for the same domain derives b1, the query returns a1 while no b1 exists, and
  // b1 once it does. The two empty-string tests keep a blank uid or domain from matching rows by
  // those columns.
  auto rows = tx.query(ctx,
                       "SELECT agent_id FROM service_registry_agents WHERE agent_id = $1"
                       " OR ($2 <> '' AND $3 <> '' AND service_uid = $2 AND domain = $3)"
                       " ORDER BY (agent_id = $1) DESC LIMIT 1",
                       {agentID, uid, domain});
  if (!rows) return std::unexpected(rows.error().wrap("service agent lookup"));
  if (rows->empty()) return std::optional<Json>();
  // The query yields only an id. The row that the caller compares and updates is read through
  // serviceRegistryLockAgentTx in the same transaction.
  return svc::serviceRegistryLockAgentTx(ctx, tx, (*rows)[0].text(0));
}

// The last step of each agent projector. It appends the event to the registry's own event record
// in the transaction that changed the agent row, so that both are committed together. The payload
// and signature must be passed on unchanged, because the event id was checked against a hash over
// them. A failed append is returned as an error and not as a conflict.
platform::Result<relaySyncProjection> agentProjRecord(const platform::Context& ctx, db::Tx& tx,
                                                      std::string_view eventType, const Json& service,
                                                      const std::string& agentID, const std::string& publisher,
                                                      const Json& payload, const std::string& signature) {
  svc::serviceRegistryEventFields ev;
  ev.ServiceID = svc::stringFromMap(service, "service_id");
  ev.AgentID = agentID;
  ev.PublisherWalletID = publisher;
  ev.Payload = payload;
  ev.Signature = signature;
  // The value returned on success isn't needed here; only the error is passed on.
  if (auto h = svc::serviceRegistryAppendEvent(ctx, tx, eventType, svc::stringFromMap(service, "service_uid"), ev); !h)
    return platform::fail(std::move(h.error()));
  return svcProjected();
}

}  // namespace

// Replays both the registration and the update of an agent, which differ here only in the event
// type recorded. Fields are checked first, then the signed text is rebuilt and compared, then
// signature and wallet are verified, and only after that is the agent row looked up and written. A
// bad event comes back as a conflict or a skip inside a successful result; the error side is kept
// for failed database work.
platform::Result<relaySyncProjection> projectServiceRegistryAgentUpsert(frame::App& app, const platform::Context& ctx,
                                                                        db::Tx& tx, std::string_view eventType,
                                                                        const Json& p, const std::string& signature) {
  // The lookup accepts either identifier, so a payload that names only service_id still finds its
  // service.
  std::string key = svc::serviceRegistryFieldText(serviceRegistryPayloadValue(p, "service_uid"));
  if (key.empty()) key = svc::serviceRegistryFieldText(serviceRegistryPayloadValue(p, "service_id"));
  auto service = serviceRegistryFindServiceTx(ctx, tx, key);
  if (!service) return platform::fail(std::move(service.error()));
  // An agent can't be stored before its service: the uid, the owner's key and the admission
  // decision below all come from the service row.
  if (!*service) return svcConflict("agent_dependency_service_missing");
  // The uid is taken from the stored row because the key above may have been a service_id. The
  // agent id and the signed text are both built from it.
  const std::string uid = svc::stringFromMap(**service, "service_uid");
  auto op = svc::serviceRegistryRequireWalletID(serviceRegistryPayloadValue(p, "operator_wallet_id"), "operator_wallet_id");
  if (!op) return svcConflict(op.error().Message);
  auto pubkey = svc::serviceRegistryRequireBase64URL(serviceRegistryPayloadValue(p, "agent_pubkey"), "agent_pubkey");
  if (!pubkey) return svcConflict(pubkey.error().Message);
  auto domain = svc::serviceRegistryRequireDomain(serviceRegistryPayloadValue(p, "domain"));
  if (!domain) return svcConflict(domain.error().Message);
  auto baseURL = svc::serviceRegistryRequirePublicHTTPSURL(serviceRegistryPayloadValue(p, "base_url"), "base_url");
  if (!baseURL) return svcConflict(baseURL.error().Message);
  auto version = svc::serviceRegistryRequireVersion(serviceRegistryPayloadValue(p, "version"), "version");
  if (!version) return svcConflict(version.error().Message);
  auto profile = svc::serviceRegistryRequireToken(serviceRegistryPayloadValue(p, "api_profile"), "api_profile", 128);
  if (!profile) return svcConflict(profile.error().Message);
  auto created = svc::serviceRegistryRequireTimestamp(serviceRegistryPayloadValue(p, "created"), "created");
  if (!created) return svcConflict(created.error().Message);
  // The id is computed here and never taken from the payload. An id that was sent is only
  // compared, so a blank one is accepted and a different one is a conflict.
  const std::string agentID = svc::serviceRegistryAgentID(uid, *domain, *op);
  const std::string given = svc::serviceRegistryFieldText(serviceRegistryPayloadValue(p, "agent_id"));
  if (!given.empty() && given != agentID) return svcConflict("agent_id_mismatch");
  std::vector<std::string> caps;
  // Without the field the list stays empty, and that empty list goes into the text the signature
  // is checked against. A list that can't be normalized refuses the event.
  if (const Json* c = p.find("capabilities")) {
    auto list = svc::serviceRegistryNormalizeStringList(*c, "capabilities");
    if (!list) return svcConflict(list.error().Message);
    caps = std::move(*list);
  }
  Json metadata = Json::object();
  // Absent metadata counts as an empty object, while a value of another type is refused and not
  // replaced.
  if (const Json* m = p.find("metadata")) {
    if (!m->is_object()) return svcConflict("metadata must be an object");
    metadata = *m;
  }
  const Json capsJSON = svc::serviceRegistryStringListJSON(caps);
  // These are the checked values, not the raw payload fields. The signed text is built from the
  // same values that are stored further down, so a field added to the row should be added here too
  // if the signature is to cover it.
  const Json written = Json::obj({{"agent_pubkey", *pubkey},
                                  {"domain", *domain},
                                  {"base_url", *baseURL},
                                  {"version", *version},
                                  {"api_profile", *profile},
                                  {"capabilities", capsJSON},
                                  {"metadata", metadata}});
  const auto texts = svc::serviceRegistryAgentRegisterTexts(uid, agentID, *domain, *op, *version, *profile,
                                                            *created, written);
  // The result is set only when the event must be refused. From here on the text to verify is
  // texts.Current, since a legacy text doesn't get past this line.
  if (auto refused = svcProjSignedText(p, texts, "agent_canonical_mismatch")) return *refused;
  // The key comes from the event itself, so this proves only that the sender holds that key. The
  // wallet check that follows ties the key to the operator; neither check is enough alone.
  if (auto st = svc::serviceRegistryVerifySignature(app, ctx, texts.Current, signature, *pubkey,
                                                    "AGENT_SIGNATURE_INVALID");
      !st)
    return svcConflict(st.error().Message);
  if (auto st = svc::serviceRegistryAssertWalletMatchesPublicKey(*op, *pubkey, "AGENT_OPERATOR_MISMATCH");
      !st)
    return svcConflict(st.error().Message);
  // Status, approval and the official flag are this relay's own decision
  // over its own service row, as on its route; the sender's are not read.
  auto admitted = svc::serviceRegistryAdmitAgent(**service, *op);
  // A service that doesn't admit this operator ends the event before the agent row is looked up.
  if (!admitted) return svcConflict(admitted.error().Message);
  // These are the values for a new row. When a row exists, status and approval are both replaced
  // by the refresh below, while the official flag always comes from the admission.
  std::string status = "pending";
  std::string approval = admitted->Approval;
  const bool official = admitted->Official;
  // Only the copy used for the health address is trimmed; base_url is stored as it was checked. A
  // base ending in "/api//" is cut to "/api", so the appended path starts with a single slash.
  std::string trimmedBase = *baseURL;
  while (!trimmedBase.empty() && trimmedBase.back() == '/') trimmedBase.pop_back();
  const std::string healthURL = trimmedBase + "/.well-known/orvek/service-health";
  const std::string capsText = svc::serviceRegistryJSONArray(capsJSON);
  const std::string metaText = svc::serviceRegistryJSONObject(metadata);

  auto existing = agentProjFindByIDOrDomainTx(ctx, tx, agentID, uid, *domain);
  if (!existing) return platform::fail(std::move(existing.error()));
  // A row may have been found by its id or by its domain, so uid and domain are compared again
  // before it is touched. A banned listing is a conflict for every upsert, including one with a
  // valid signature and a later time.
  if (*existing) {
    const Json& cur = **existing;
    if (svc::stringFromMap(cur, "service_uid") != uid || svc::stringFromMap(cur, "domain") != *domain ||
        svc::stringFromMap(cur, "status") == "banned")
      return svcConflict("agent_domain_conflict");
    // Equal times count as not newer. With 100 stored, an event signed at 100 is skipped and one
    // signed at 101 goes on, so a redelivered event doesn't rewrite the row.
    if (serviceRegistryNotNewer(*created, cur)) return svcSkipped("service_registry_event_not_newer");
    if (!svc::serviceRegistryAgentOwnerDecisionStands(cur)) return svcSkipped("agent_revoked_by_owner");
    const std::string curID = svc::stringFromMap(cur, "agent_id");
    // True when the listing passes to another id, operator or key. A new version, base address or
    // capability list alone doesn't count, and then the measured values survive the update.
    const bool changed = curID != agentID || svc::stringFromMap(cur, "operator_wallet_id") != *op ||
                         svc::stringFromMap(cur, "agent_pubkey") != *pubkey;
    // Another operator takes the listing over only with the current
    // operator's or the owner's signature over the same text, as on the route.
    if (svc::stringFromMap(cur, "operator_wallet_id") != *op) {
      const std::string auth = svc::stringFromMap(p, "authorization_signature");
      // The new operator's own signature has already been verified; this is a second one over the
      // same text. An empty value is refused without a verification, then the current agent's key
      // is tried and after it the service owner's. One match is enough, and the single
      // verification errors are dropped in favour of one conflict reason.
      const bool authorized =
          !auth.empty() && (svc::serviceRegistryVerifySignature(app, ctx, texts.Current, auth,
                                                                svc::stringFromMap(cur, "agent_pubkey"),
                                                                "AGENT_SIGNATURE_INVALID")
                                .has_value() ||
                            svc::serviceRegistryVerifySignature(app, ctx, texts.Current, auth,
                                                                svc::stringFromMap(**service, "owner_pubkey"),
                                                                "AGENT_SIGNATURE_INVALID")
                                .has_value());
      if (!authorized) return svcConflict("agent_operator_takeover_unauthorized");
    }
    // Both values are replaced together, from the stored row, the identity change and the approval
    // just granted. The "pending" set above therefore doesn't reach an existing row by itself.
    std::tie(status, approval) = svc::serviceRegistryAgentRefreshState(cur, changed, approval);
    if (changed) {
      // The checks belong to the previous identity and are stored under its id, so they are
      // removed by curID and not by the new agentID. The update below clears the measured columns
      // for the same reason.
      auto del = tx.exec(ctx, "DELETE FROM service_registry_health_checks WHERE agent_id = $1", {curID});
      if (!del) return platform::fail(del.error().wrap("replicated agent health checks"));
    }
    // The row is found by the old id and given the new one, so a takeover renames the listing and
    // doesn't add a second row for the domain. Parameter 17 is the identity change: if true,
    // availability goes to 0 and latency, success rate and the seen times go to NULL. The
    // revocation time survives only if the refreshed status is still revoked or banned. The
    // revoked_by_owner column isn't written here.
    auto upd = tx.exec(
        ctx,
        "UPDATE service_registry_agents SET agent_id = $2, service_id = $3, operator_wallet_id = $4, agent_pubkey = $5,"
        " domain = $6, base_url = $7, health_url = $8, version = $9, api_profile = $10, status = $11,"
        " approval_status = $12, official = $13, capabilities = $14::jsonb, metadata = $15::jsonb,"
        " last_signed_created = $16, updated_at = now(),"
        " availability_score = CASE WHEN $17 THEN 0 ELSE availability_score END,"
        " latency_ms = CASE WHEN $17 THEN NULL ELSE latency_ms END,"
        " success_rate = CASE WHEN $17 THEN NULL ELSE success_rate END,"
        " last_seen = CASE WHEN $17 THEN NULL ELSE last_seen END,"
        " last_success_at = CASE WHEN $17 THEN NULL ELSE last_success_at END,"
        " last_failure_at = CASE WHEN $17 THEN NULL ELSE last_failure_at END,"
        " revoked_at = CASE WHEN $11 IN ('revoked', 'banned') THEN revoked_at ELSE NULL END"
        " WHERE agent_id = $1",
        {curID, agentID, svc::stringFromMap(**service, "service_id"), *op, *pubkey, *domain, *baseURL, healthURL,
         *version, *profile, status, approval, official, capsText, metaText, *created, changed});
    if (!upd) return platform::fail(upd.error().wrap("update replicated agent"));
  } else {
    // No row was found above, so the conflict clause is for an agent_id that appeared after the
    // lookup. It rewrites the event's fields and leaves created_at as it is. The signed time is
    // stored as last_signed_created, which the next event for this agent is compared with.
    auto ins = tx.exec(
        ctx,
        "INSERT INTO service_registry_agents (agent_id, service_uid, service_id, operator_wallet_id, agent_pubkey,"
        " domain, base_url, health_url, version, api_profile, status, approval_status, official, capabilities,"
        " metadata, last_signed_created, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11,"
        " $12, $13, $14::jsonb, $15::jsonb, $16, now(), now()) ON CONFLICT (agent_id) DO UPDATE SET"
        " operator_wallet_id = EXCLUDED.operator_wallet_id, agent_pubkey = EXCLUDED.agent_pubkey,"
        " domain = EXCLUDED.domain, base_url = EXCLUDED.base_url, health_url = EXCLUDED.health_url,"
        " version = EXCLUDED.version, api_profile = EXCLUDED.api_profile, status = EXCLUDED.status,"
        " approval_status = EXCLUDED.approval_status, official = EXCLUDED.official,"
        " capabilities = EXCLUDED.capabilities, metadata = EXCLUDED.metadata,"
        " last_signed_created = EXCLUDED.last_signed_created, updated_at = now()",
        {agentID, uid, svc::stringFromMap(**service, "service_id"), *op, *pubkey, *domain, *baseURL, healthURL,
         *version, *profile, status, approval, official, capsText, metaText, *created});
    if (!ins) return platform::fail(ins.error().wrap("insert replicated agent"));
  }
  // Both branches end here, and the event is recorded under the derived id, which after a takeover
  // is the new one.
  return agentProjRecord(ctx, tx, eventType, **service, agentID, *op, p, signature);
}

// Replays the service owner's allow or deny of an agent. The agent is read first and its service
// is found through the agent's own row, so the payload can't choose the service whose owner
// decides. The publisher must be that owner, and the signature is checked with the owner's stored
// key.
platform::Result<relaySyncProjection> projectServiceRegistryAgentApproval(frame::App& app, const platform::Context& ctx,
                                                                          db::Tx& tx, std::string_view eventType,
                                                                          const Json& envelope, const Json& p,
                                                                          const std::string& signature) {
  const std::string agentID = svc::serviceRegistryFieldText(serviceRegistryPayloadValue(p, "agent_id"));
  auto agent = svc::serviceRegistryLockAgentTx(ctx, tx, agentID);
  if (!agent) return platform::fail(std::move(agent.error()));
  if (!*agent) return svcConflict("agent_approval_dependency_missing");
  auto service = serviceRegistryFindServiceTx(ctx, tx, svc::stringFromMap(**agent, "service_uid"));
  if (!service) return platform::fail(std::move(service.error()));
  if (!*service) return svcConflict("agent_approval_service_missing");
  const std::string owner = svc::stringFromMap(**service, "owner_wallet_id");
  std::string publisher = svc::stringFromMap(envelope, "publisher_wallet_id");
  // A missing publisher is read as the owner. That grants nothing, because the publisher's wallet
  // is part of the rebuilt text and the signature must still match the owner's key.
  if (publisher.empty()) publisher = owner;
  if (publisher != owner) return svcConflict("agent_approval_owner_mismatch");
  auto created = svc::serviceRegistryRequireTimestamp(serviceRegistryPayloadValue(p, "created"), "created");
  if (!created) return svcConflict(created.error().Message);
  // Every type other than the allow is handled as a denial, so the caller must pass only these two
  // decisions.
  const bool allow = eventType == "SERVICE_AGENT_ALLOW";
  // The v2 text names the flag written; the old one writes none, so this
  // relay keeps its own.
  const auto texts = svc::serviceRegistryAgentDecisionTexts(
      allow, svc::stringFromMap(**service, "service_uid"), agentID, publisher, *created,
      svc::serviceRegistryTruthy(serviceRegistryPayloadValue(p, "official")));
  // Unlike the upsert, a decision signed over the legacy text is still accepted. Which text
  // matched decides two things below: what the signature is verified against and where the
  // official flag comes from.
  const bool legacy = agentProjCanonicalIs(p, texts.Legacy);
  if (!legacy && !agentProjCanonicalIs(p, texts.Current))
    return svcConflict("agent_approval_canonical_mismatch");
  if (auto st = svc::serviceRegistryVerifySignature(app, ctx, legacy ? texts.Legacy : texts.Current,
                                                    signature, svc::stringFromMap(**service, "owner_pubkey"),
                                                    "SERVICE_SIGNATURE_INVALID");
      !st)
    return svcConflict(st.error().Message);
  // Registrations, decisions and revocations share this one time per agent. After a decision
  // signed at 200, a registration signed at 150 that arrives late is skipped. The test comes after
  // the signature, so a badly signed event is a conflict even when it is old.
  if (serviceRegistryNotNewer(*created, **agent)) return svcSkipped("service_registry_event_not_newer");
  // An allow doesn't change the status: an agent stored as revoked stays revoked, now with an
  // approved approval_status. A denial always sets it to revoked.
  const std::string status = allow ? svc::stringFromMap(**agent, "status") : "revoked";
  // If a legacy event's payload says official is true and the row holds false, false is written
  // back, because the signature doesn't cover the payload's flag.
  const bool official = legacy ? svc::serviceRegistryTruthy(frame::member(**agent, "official"))
                               : svc::serviceRegistryTruthy(serviceRegistryPayloadValue(p, "official"));
  // A denial sets revoked_by_owner and an allow clears it. The revocation time is filled only when
  // it is still empty, so a second denial keeps the first time.
  auto upd = tx.exec(ctx,
                     "UPDATE service_registry_agents SET approval_status = $2, status = $3, official = $4,"
                     " updated_at = now(), last_signed_created = $5, revoked_by_owner = $6,"
                     " revoked_at = CASE WHEN $3 = 'revoked' AND revoked_at IS NULL THEN now() ELSE revoked_at END"
                     " WHERE agent_id = $1",
                     {agentID, allow ? "approved" : "denied", status, official, *created, !allow});
  if (!upd) return platform::fail(upd.error().wrap("replicated agent decision"));
  return agentProjRecord(ctx, tx, eventType, **service, agentID, publisher, p, signature);
}

// Replays a revocation, which either the service owner or the agent's operator may sign. The
// wallet named in the event selects the stored key to verify with, and a wallet that is neither of
// the two is a conflict.
platform::Result<relaySyncProjection> projectServiceRegistryAgentRevoke(frame::App& app, const platform::Context& ctx,
                                                                        db::Tx& tx, const Json& envelope, const Json& p,
                                                                        const std::string& signature) {
  const std::string agentID = svc::serviceRegistryFieldText(serviceRegistryPayloadValue(p, "agent_id"));
  auto agent = svc::serviceRegistryLockAgentTx(ctx, tx, agentID);
  if (!agent) return platform::fail(std::move(agent.error()));
  if (!*agent) return svcConflict("agent_revoke_dependency_missing");
  auto service = serviceRegistryFindServiceTx(ctx, tx, svc::stringFromMap(**agent, "service_uid"));
  if (!service) return platform::fail(std::move(service.error()));
  if (!*service) return svcConflict("agent_revoke_service_missing");
  std::string wallet = svc::stringFromMap(envelope, "publisher_wallet_id");
  // The envelope's publisher goes first and the payload's wallet is the fallback. Either way the
  // wallet only selects a key and has to be part of the signed text.
  if (wallet.empty()) wallet = svc::stringFromMap(p, "wallet_id");
  std::string key;
  // The owner is tested before the operator. If one wallet is both, the revocation is checked with
  // the owner's key and counts as the owner's.
  const bool byOwner = wallet == svc::stringFromMap(**service, "owner_wallet_id");
  if (byOwner) {
    key = svc::stringFromMap(**service, "owner_pubkey");
  } else if (wallet == svc::stringFromMap(**agent, "operator_wallet_id")) {
    key = svc::stringFromMap(**agent, "agent_pubkey");
  } else {
    return svcConflict("agent_revoke_wallet_mismatch");
  }
  auto created = svc::serviceRegistryRequireTimestamp(serviceRegistryPayloadValue(p, "created"), "created");
  if (!created) return svcConflict(created.error().Message);
  // Only one text form is accepted for a revocation. It holds the wallet and the time, so neither
  // can be changed without breaking the signature. The order of the fields must stay as it is for
  // the text to match.
  const std::string canonical =
      svc::serviceRegistryCanonicalBuild("service_agent_revoke", {{"service_uid", svc::stringFromMap(**service, "service_uid")},
                                                                  {"agent_id", agentID},
                                                                  {"wallet_id", wallet},
                                                                  {"created", std::to_string(*created)}});
  if (!agentProjCanonicalIs(p, canonical)) return svcConflict("agent_revoke_canonical_mismatch");
  if (auto st = svc::serviceRegistryVerifySignature(app, ctx, canonical, signature, key, "AGENT_SIGNATURE_INVALID"); !st)
    return svcConflict(st.error().Message);
  if (serviceRegistryNotNewer(*created, **agent)) return svcSkipped("service_registry_event_not_newer");
  // The OR lets an operator's later revocation keep the owner's mark: stored true with byOwner
  // false stays true. Only the owner's allow writes it back to false. COALESCE keeps the time of
  // the first revocation, and approval_status isn't touched.
  auto upd = tx.exec(ctx,
                     "UPDATE service_registry_agents SET status = 'revoked', updated_at = now(),"
                     " last_signed_created = $2, revoked_by_owner = revoked_by_owner OR $3,"
                     " revoked_at = COALESCE(revoked_at, now()) WHERE agent_id = $1",
                     {agentID, *created, byOwner});
  if (!upd) return platform::fail(upd.error().wrap("replicated agent revoke"));
  return agentProjRecord(ctx, tx, "SERVICE_AGENT_REVOKE", **service, agentID, wallet, p, signature);
}

}  // namespace meshd::replication
