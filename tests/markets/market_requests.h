// Signed market and service requests as their owners and operators make
// them, with keys of lattix's library.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "platform/crypto/digest.h"
#include "platform/json/value.h"
#include "support/fake_service_agent.h"

namespace meshd_test {

using platform::json::Json;

// Signed times: Unix seconds, each later than the one before.
inline int64_t nextSignedTime() {
  static std::atomic<int64_t> next{
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()};
  return next++;
}

inline const std::string kMarketNetwork = "orvek-mainnet";

// fields of the body besides the signed ones; the signature over the text.
inline Json marketInitBody(const RawSigner& actor, const std::string& id, int64_t ts, Json fields = Json::object(),
                           const std::string& version = "1.0.0") {
  const std::string canonical = "QORv3|market_init|market_id=" + id + "|actor_wallet_id=" + actor.walletID +
                                "|network=" + kMarketNetwork + "|version=" + version + "|ts=" + std::to_string(ts);
  Json body = std::move(fields);
  body["market_id"] = id;
  body["owner_wallet_id"] = actor.walletID;
  body["owner_pubkey"] = actor.pub();
  body["created"] = ts;
  body["signature"] = actor.sign(canonical);
  return body;
}

inline Json marketUpdateBody(const RawSigner& actor, const std::string& id, const std::string& version, int64_t ts,
                             Json fields = Json::object()) {
  const std::string canonical = "QORv3|market_update|market_id=" + id + "|actor_wallet_id=" + actor.walletID +
                                "|network=" + kMarketNetwork + "|version=" + version +
                                "|updated=" + std::to_string(ts);
  Json body = std::move(fields);
  body["market_id"] = id;
  body["actor_wallet_id"] = actor.walletID;
  body["actor_pubkey"] = actor.pub();
  body["version"] = version;
  body["updated"] = ts;
  body["signature"] = actor.sign(canonical);
  return body;
}

inline Json marketRegisterBody(const RawSigner& owner, const std::string& id, int64_t ts) {
  const std::string canonical = "QORv3|market_register|market_id=" + id + "|owner_wallet_id=" + owner.walletID +
                                "|network=" + kMarketNetwork + "|version=1.0.0|created=" + std::to_string(ts);
  return Json::obj({{"market_id", id},
                    {"owner_wallet_id", owner.walletID},
                    {"owner_pubkey", owner.pub()},
                    {"created", ts},
                    {"signature", owner.sign(canonical)}});
}

inline std::string registryB64SHA(const std::string& s) {
  auto d = platform::crypto::sha256(std::string_view(s));
  return RawSigner::b64(std::vector<std::uint8_t>(d.begin(), d.end()));
}
inline std::string registryServiceUID(const std::string& id) {
  return "svc_" + registryB64SHA("QORv3|service|" + id);
}
inline std::string registryAgentID(std::string uid, const std::string& domain, const std::string& op) {
  for (char& c : uid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "agent_" + registryB64SHA("QORv3|service-agent|" + uid + "|" + domain + "|" + op);
}

inline Json serviceRegisterBody(const RawSigner& owner, const std::string& id) {
  const int64_t created = nextSignedTime();
  const std::string canonical = "QORv3|service_register|service_id=" + id + "|service_uid=" + registryServiceUID(id) +
                                "|owner_wallet_id=" + owner.walletID + "|api_profile=chat.v1|created=" +
                                std::to_string(created);
  return Json::obj({{"service_id", id},
                    {"owner_wallet_id", owner.walletID},
                    {"owner_pubkey", owner.pub()},
                    {"version", "1.0.0"},
                    {"api_profile", "chat.v1"},
                    {"created", created},
                    {"capabilities", Json::arr({"chat"})},
                    {"name", "Replicated service"},
                    {"signature", owner.sign(canonical)}});
}

inline Json agentRegisterBody(const RawSigner& op, const std::string& serviceID, const std::string& domain) {
  const int64_t created = nextSignedTime();
  const std::string uid = registryServiceUID(serviceID);
  const std::string canonical = "QORv3|service_agent_register|service_uid=" + uid +
                                "|agent_id=" + registryAgentID(uid, domain, op.walletID) + "|domain=" + domain +
                                "|operator_wallet_id=" + op.walletID +
                                "|version=2.1.0|api_profile=chat.v1|created=" + std::to_string(created);
  return Json::obj({{"service_id", serviceID},
                    {"operator_wallet_id", op.walletID},
                    {"agent_pubkey", op.pub()},
                    {"domain", domain},
                    {"base_url", "https://" + domain},
                    {"version", "2.1.0"},
                    {"api_profile", "chat.v1"},
                    {"created", created},
                    {"signature", op.sign(canonical)}});
}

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
