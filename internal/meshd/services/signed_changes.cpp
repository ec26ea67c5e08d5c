/*
 * Builds the two texts that a registry change can be signed over and finds out which one a
 * signature covers. Each text builder picks the written fields from a record, digests them and
 * passes the named fields to svcTexts, which returns the old text and the v2 text.
 * serviceRegistryVerifySignedChange then tries v2 first and the old text second. Signer and
 * verifier must agree on every byte, so a change to a key list, a field order or an action name
 * breaks existing signatures.
 */
#include "meshd/services/signed_changes.h"

#include <initializer_list>

#include "meshd/frame/coercion.h"
#include "meshd/services/signature_checks.h"

namespace meshd::services {

namespace {

// A key missing from the record is written as null, so a record without "description" and one with
// a null description give the same digest.
Json svcPick(const Json& record, std::initializer_list<std::string_view> keys) {
  Json out = Json::object();
  for (auto k : keys) {
    const Json* v = record.find(k);
    out[std::string(k)] = v ? *v : Json();
  }
  return out;
}

// Takes fields by value because the digest is appended to them. The old text must be built before
// that step, or it would contain fields_sha256 too. For service_update the actions are
// service_update and service_update_v2.
serviceRegistrySigningTexts svcTexts(std::string_view action, SigningFields fields, const Json& written) {
  serviceRegistrySigningTexts t;
  t.Legacy = serviceRegistryCanonicalBuild(action, fields);
  fields.emplace_back("fields_sha256", serviceRegistryFieldsDigest(written));
  t.Current = serviceRegistryCanonicalBuild(std::string(action) + "_v2", fields);
  return t;
}

}  // namespace

// Keys are sorted before hashing, so their order in the record does not matter, but the order of
// items in a list such as capabilities does.
std::string serviceRegistryFieldsDigest(const Json& written) {
  auto text = serviceRegistryMarshalSorted(written);
  return serviceRegistryDigestB64(text ? *text : std::string("null"));
}

// A newly written field is covered by the signature only once its key is listed here, and adding
// it changes the digest for every signer.
Json serviceRegistryServiceRegisterWritten(const Json& record) {
  return svcPick(record, {"owner_pubkey", "name", "description", "current_version", "api_profile",
                          "host_mode", "capabilities", "metadata"});
}

// Unlike registration, this list has status and leaves out owner_pubkey.
Json serviceRegistryServiceUpdateWritten(const Json& record) {
  return svcPick(record, {"name", "description", "current_version", "api_profile", "host_mode", "status",
                          "capabilities", "metadata"});
}

Json serviceRegistryAgentRegisterWritten(const Json& record) {
  return svcPick(
      record, {"agent_pubkey", "domain", "base_url", "version", "api_profile", "capabilities", "metadata"});
}

// The profile argument goes into both texts, while the api_profile inside the record reaches only
// the v2 digest.
serviceRegistrySigningTexts serviceRegistryServiceRegisterTexts(std::string_view serviceID,
                                                                std::string_view uid, std::string_view owner,
                                                                std::string_view profile, int64_t created,
                                                                const Json& record) {
  return svcTexts("service_register",
                  {{"service_id", std::string(serviceID)},
                   {"service_uid", std::string(uid)},
                   {"owner_wallet_id", std::string(owner)},
                   {"api_profile", std::string(profile)},
                   {"created", std::to_string(created)}},
                  serviceRegistryServiceRegisterWritten(record));
}

// The uid comes before the service id here, the reverse of registration, and the time is named
// updated. Both details are part of the signed bytes.
serviceRegistrySigningTexts serviceRegistryServiceUpdateTexts(std::string_view uid,
                                                              std::string_view serviceID,
                                                              std::string_view owner,
                                                              std::string_view profile, int64_t updated,
                                                              const Json& record) {
  return svcTexts("service_update",
                  {{"service_uid", std::string(uid)},
                   {"service_id", std::string(serviceID)},
                   {"owner_wallet_id", std::string(owner)},
                   {"api_profile", std::string(profile)},
                   {"updated", std::to_string(updated)}},
                  serviceRegistryServiceUpdateWritten(record));
}

serviceRegistrySigningTexts serviceRegistryAgentRegisterTexts(
    std::string_view uid, std::string_view agentID, std::string_view domain, std::string_view operatorWallet,
    std::string_view version, std::string_view profile, int64_t created, const Json& record) {
  return svcTexts("service_agent_register",
                  {{"service_uid", std::string(uid)},
                   {"agent_id", std::string(agentID)},
                   {"domain", std::string(domain)},
                   {"operator_wallet_id", std::string(operatorWallet)},
                   {"version", std::string(version)},
                   {"api_profile", std::string(profile)},
                   {"created", std::to_string(created)}},
                  serviceRegistryAgentRegisterWritten(record));
}

// The old text does not show the official flag. In v2 the digest covers {"official":true} or
// {"official":false}, so a signature for one does not verify for the other.
serviceRegistrySigningTexts serviceRegistryAgentDecisionTexts(bool allow, std::string_view uid,
                                                              std::string_view agentID,
                                                              std::string_view owner, int64_t created,
                                                              bool official) {
  return svcTexts(allow ? "service_agent_allow" : "service_agent_deny",
                  {{"service_uid", std::string(uid)},
                   {"agent_id", std::string(agentID)},
                   {"owner_wallet_id", std::string(owner)},
                   {"created", std::to_string(created)}},
                  Json::obj({{"official", official}}));
}

svcResult<serviceRegistrySignedText> serviceRegistryVerifySignedChange(
    frame::App& app, const platform::Context& ctx, const serviceRegistrySigningTexts& texts,
    std::string_view signature, std::string_view publicKey, std::string_view code, bool legacyAllowed) {
  auto st = serviceRegistryVerifySignature(app, ctx, texts.Current, signature, publicKey, code);
  if (st) return serviceRegistrySignedText::Current;
  // Only a failed verification leads to the old text. A signature or key that cannot be decoded
  // would fail there in the same way, so its error is returned at once.
  if (st.error().Message != "Signature verification failed") return std::unexpected(st.error());
  // When neither text verifies, the caller gets the error of the v2 attempt.
  if (!serviceRegistryVerifySignature(app, ctx, texts.Legacy, signature, publicKey, code))
    return std::unexpected(st.error());
  if (!legacyAllowed) return svcFail(400, code, kServiceRegistryLegacyTextRefused);
  return serviceRegistrySignedText::Legacy;
}

}  // namespace meshd::services
