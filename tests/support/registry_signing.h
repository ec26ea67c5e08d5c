// The "_v2" signing texts of service and market changes as a registry client
// builds them: the old text's fields, then fields_sha256, the unpadded
// base64url SHA-256 of the sorted-key compact JSON of every field the change
// writes. A market client builds the row it will write from the stored one
// (read from the relay's database here) before it signs.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "meshd/frame/app.h"
#include "meshd/markets/markets.h"
#include "platform/crypto/digest.h"
#include "platform/db/pool.h"
#include "platform/json/writer.h"
#include "support/fake_service_agent.h"

namespace meshd_test {

using platform::json::Json;

inline std::string registryFieldsSHA(const Json& written) {
  auto text = platform::json::dump(written);
  auto d = platform::crypto::sha256(std::string_view(text ? *text : std::string("null")));
  return RawSigner::b64(std::vector<std::uint8_t>(d.begin(), d.end()));
}

// "QORv3|<action>_v2|<fields>|fields_sha256=<digest>"; fields already
// joined as "k=v|k=v".
inline std::string serviceV2Text(const std::string& action, const std::string& fields, const Json& written) {
  return "QORv3|" + action + "_v2|" + fields + "|fields_sha256=" + registryFieldsSHA(written);
}

inline Json serviceRegisterWritten(const std::string& ownerPub, const std::string& name,
                                   const std::string& version, const std::string& profile,
                                   const std::string& hostMode, const Json& caps,
                                   const Json& metadata = Json::object(), const Json& description = Json()) {
  return Json::obj({{"owner_pubkey", ownerPub},
                    {"name", name},
                    {"description", description},
                    {"current_version", version},
                    {"api_profile", profile},
                    {"host_mode", hostMode.empty() ? std::string("public_hostable") : hostMode},
                    {"capabilities", caps},
                    {"metadata", metadata}});
}

// The written fields of an update: the stored service (as GET /service/{id}
// answers it) with the body's keys over it.
inline Json serviceUpdateWritten(const Json& stored, const Json& body) {
  Json out = Json::object();
  for (const char* k : {"name", "description", "current_version", "api_profile", "host_mode", "status",
                        "capabilities", "metadata"}) {
    const Json* v = stored.find(k);
    out[k] = v ? *v : Json();
  }
  for (const char* k :
       {"name", "description", "api_profile", "host_mode", "status", "capabilities", "metadata"}) {
    if (const Json* v = body.find(k)) out[k] = *v;
  }
  if (const Json* v = body.find("version")) out["current_version"] = *v;
  return out;
}

inline Json agentRegisterWritten(const std::string& agentPub, const std::string& domain,
                                 const std::string& baseURL, const std::string& version,
                                 const std::string& profile, const Json& caps,
                                 const Json& metadata = Json::object()) {
  return Json::obj({{"agent_pubkey", agentPub},
                    {"domain", domain},
                    {"base_url", baseURL},
                    {"version", version},
                    {"api_profile", profile},
                    {"capabilities", caps},
                    {"metadata", metadata}});
}

// The database whose stored markets the market signers read.
inline std::string& marketSignerDB() {
  static std::string url;
  return url;
}

// The text a client signs for a market change of this body: the row it will
// write built over the stored one, signed by the actor at that time.
inline std::string marketV2TextOn(const std::string& dbURL, const std::string& action, const Json& body,
                                  const std::string& actor, int64_t ts) {
  namespace mk = meshd::markets;
  std::optional<mk::marketMutationRow> current;
  if (!dbURL.empty()) {
    // Its own pool for this read only, so that no connection outlives it.
    auto app = std::make_unique<meshd::frame::App>();
    auto pool = platform::db::Pool::create(dbURL);
    if (pool) app->pool = std::move(*pool);
    const Json* idValue = body.find("market_id");
    auto id = mk::marketRequireID(idValue ? *idValue : Json());
    if (id && app->pool) {
      auto row =
          mk::fetchMarketRegistryRow(*app, platform::Context().with_timeout(std::chrono::seconds(10)), *id);
      if (row && *row) current = **row;
    }
  }
  const std::string mode = action == "market_register" ? "register"
                           : action == "market_update" ? "update"
                                                       : "init";
  if (mode == "register") current.reset();
  auto row = mk::marketBuildRow(body, current ? &*current : nullptr, mode);
  if (!row) return "unbuildable";
  return mk::marketSigningFor(action, *row, actor, ts);
}

// The same over the database of marketSignerDB().
inline std::string marketV2Text(const std::string& action, const Json& body, const std::string& actor,
                                int64_t ts) {
  return marketV2TextOn(marketSignerDB(), action, body, actor, ts);
}

}  // namespace meshd_test
