// Signed market and service requests as their owners and operators make
// them, with keys of lattix's library.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "platform/crypto/digest.h"
#include "platform/json/value.h"
#include "support/fake_service_agent.h"
#include "support/registry_signing.h"

namespace meshd_test {

using platform::json::Json;

// Signed times: Unix seconds, each later than the one before.
inline int64_t nextSignedTime() {
  // The clock is read once, on the first call; later calls only count up. If the first call gives
  // 1000, the next two give 1001 and 1002 even within the same second. Many quick calls can thus
  // run ahead of the clock, and a long pause leaves the values behind it. The atomic keeps the
  // values distinct across threads.
  static std::atomic<int64_t> next{
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()};
  return next++;
}

inline const std::string kMarketNetwork = "orvek-mainnet";

// fields of the body besides the signed ones; the signature over the text.
// fields of the body besides the signed ones; the signature over the v2
// text of the row the body writes (over the market stored in
// marketSignerDB()).
inline Json marketInitBody(const RawSigner& actor, const std::string& id, int64_t ts,
                           Json fields = Json::object(), const std::string& version = "1.0.0") {
  // The caller's fields go in first, so the identity and time set below replace any of the same
  // name. The signature comes last because its text is built from the finished body; a field
  // changed afterwards is no longer covered by it.
  Json body = std::move(fields);
  body["market_id"] = id;
  body["owner_wallet_id"] = actor.walletID;
  body["owner_pubkey"] = actor.pub();
  body["created"] = ts;
  // Version 1.0.0 is what a market gets when the body names none, so it is left out and the node's
  // default is exercised.
  if (version != "1.0.0") body["version"] = version;
  body["signature"] = actor.sign(marketV2Text("market_init", body, actor.walletID, ts));
  return body;
}

// Names an actor rather than an owner, since an operator may sign an update too. The version is a
// required argument because an update that repeats the current one is refused. Sign only after the
// market's earlier changes are stored, as the text is built over the stored market.
inline Json marketUpdateBody(const RawSigner& actor, const std::string& id, const std::string& version,
                             int64_t ts, Json fields = Json::object()) {
  Json body = std::move(fields);
  body["market_id"] = id;
  body["actor_wallet_id"] = actor.walletID;
  body["actor_pubkey"] = actor.pub();
  body["version"] = version;
  body["updated"] = ts;
  body["signature"] = actor.sign(marketV2Text("market_update", body, actor.walletID, ts));
  return body;
}

// Differs from init in the action name that is signed and in never setting a version itself. A
// register of an existing market is refused, while its owner may send init again.
inline Json marketRegisterBody(const RawSigner& owner, const std::string& id, int64_t ts,
                               Json fields = Json::object()) {
  Json body = std::move(fields);
  body["market_id"] = id;
  body["owner_wallet_id"] = owner.walletID;
  body["owner_pubkey"] = owner.pub();
  body["created"] = ts;
  body["signature"] = owner.sign(marketV2Text("market_register", body, owner.walletID, ts));
  return body;
}

// Encodes the digest bytes themselves, not their hexadecimal text.
inline std::string registryB64SHA(const std::string& s) {
  auto d = platform::crypto::sha256(std::string_view(s));
  return RawSigner::b64(std::vector<std::uint8_t>(d.begin(), d.end()));
}
// The uid depends on the service id alone, so a test can compute it before the service is
// registered.
inline std::string registryServiceUID(const std::string& id) {
  return "svc_" + registryB64SHA("QORv3|service|" + id);
}
// Only the uid is lowercased before hashing; domain and operator wallet go in as given, so a
// different spelling of either gives another agent id. The cast to unsigned char is needed because
// tolower is undefined for negative char values.
inline std::string registryAgentID(std::string uid, const std::string& domain, const std::string& op) {
  for (char& c : uid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "agent_" + registryB64SHA("QORv3|service-agent|" + uid + "|" + domain + "|" + op);
}

// The creation time is drawn once and used in both the signed text and the body, which must agree.
// The host mode is part of the signed fields even when it is empty, but the body then omits it.
inline Json serviceRegisterBody(const RawSigner& owner, const std::string& id,
                                const std::string& hostMode = "") {
  const int64_t created = nextSignedTime();
  const Json caps = Json::arr({"chat"});
  const std::string canonical = serviceV2Text(
      "service_register",
      "service_id=" + id + "|service_uid=" + registryServiceUID(id) + "|owner_wallet_id=" + owner.walletID +
          "|api_profile=chat.v1|created=" + std::to_string(created),
      serviceRegisterWritten(owner.pub(), "Replicated service", "1.0.0", "chat.v1", hostMode, caps));
  Json body = Json::obj({{"service_id", id},
                         {"owner_wallet_id", owner.walletID},
                         {"owner_pubkey", owner.pub()},
                         {"version", "1.0.0"},
                         {"api_profile", "chat.v1"},
                         {"created", created},
                         {"capabilities", caps},
                         {"name", "Replicated service"},
                         {"signature", owner.sign(canonical)}});
  if (!hostMode.empty()) body["host_mode"] = hostMode;
  return body;
}

// A missing or non-string profile becomes an empty string, so the signed text can still be built.
inline std::string profileOf(const Json& written) {
  const Json* p = written.find("api_profile");
  return p && p->is_string() ? p->as_string() : std::string();
}

// An update of the service whose stored form is `stored` (as GET
// /service/{id} answers it), with the fields of `changes`.
inline Json serviceUpdateBody(const RawSigner& owner, const std::string& id, const Json& stored, Json changes,
                              int64_t updated = 0) {
  // Zero stands for "draw a new time"; a caller passes its own value to fix the signed time.
  if (updated == 0) updated = nextSignedTime();
  const std::string uid = registryServiceUID(id);
  // Must run before `changes` is moved from below. The profile is read from the resulting row, so
  // an update that does not mention it still signs the stored one.
  const Json written = serviceUpdateWritten(stored, changes);
  const std::string canonical =
      serviceV2Text("service_update",
                    "service_uid=" + uid + "|service_id=" + id + "|owner_wallet_id=" + owner.walletID +
                        "|api_profile=" + profileOf(written) + "|updated=" + std::to_string(updated),
                    written);
  // The signed text names the service by uid and id, while this function adds only the uid to the
  // body.
  Json body = std::move(changes);
  body["service_uid"] = uid;
  body["owner_wallet_id"] = owner.walletID;
  body["updated"] = updated;
  body["signature"] = owner.sign(canonical);
  return body;
}

// An empty base URL means https on the agent's domain. The agent id is signed but not sent, so
// registryAgentID must derive the same id as the relay does.
inline Json agentRegisterBody(const RawSigner& op, const std::string& serviceID, const std::string& domain,
                              const std::string& baseURL = "") {
  const int64_t created = nextSignedTime();
  const std::string uid = registryServiceUID(serviceID);
  const std::string base = baseURL.empty() ? "https://" + domain : baseURL;
  const std::string canonical =
      serviceV2Text("service_agent_register",
                    "service_uid=" + uid + "|agent_id=" + registryAgentID(uid, domain, op.walletID) +
                        "|domain=" + domain + "|operator_wallet_id=" + op.walletID +
                        "|version=2.1.0|api_profile=chat.v1|created=" + std::to_string(created),
                    agentRegisterWritten(op.pub(), domain, base, "2.1.0", "chat.v1", Json::array()));
  return Json::obj({{"service_id", serviceID},
                    {"operator_wallet_id", op.walletID},
                    {"agent_pubkey", op.pub()},
                    {"domain", domain},
                    {"base_url", base},
                    {"version", "2.1.0"},
                    {"api_profile", "chat.v1"},
                    {"created", created},
                    {"signature", op.sign(canonical)}});
}

// Revocation signs a plain text without the digest of written fields that serviceV2Text callers
// use. The signer may be the service's owner, not just the agent's operator.
inline Json agentRevokeBody(const RawSigner& by, const std::string& serviceID, const std::string& agentID) {
  const int64_t created = nextSignedTime();
  const std::string canonical = "QORv3|service_agent_revoke|service_uid=" + registryServiceUID(serviceID) +
                                "|agent_id=" + agentID + "|wallet_id=" + by.walletID +
                                "|created=" + std::to_string(created);
  return Json::obj({{"agent_id", agentID},
                    {"wallet_id", by.walletID},
                    {"created", created},
                    {"signature", by.sign(canonical)}});
}

}  // namespace meshd_test
