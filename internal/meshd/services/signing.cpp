/*
 * Turns registry data into exact bytes and hashes them. Signing strings are built from escaped
 * fields, ids from a prefix plus the digest of a joined text, and event hashes from sorted JSON.
 * The functions keep no state, so equal input gives equal output on every relay. Any change to a
 * separator, prefix, escape or case rule alters ids and hashes that already exist.
 */
#include "meshd/services/signing.h"

#include "meshd/frame/encoding.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"

namespace meshd::services {

std::string serviceRegistryCanonicalEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Escaping the backslash too keeps the result unambiguous: the value a|b becomes a\|b, while
    // a\|b becomes a\\\|b.
    if (c == '\\' || c == '|' || c == '=') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string serviceRegistryCanonicalBuild(std::string_view action, const SigningFields& fields) {
  std::string out = "QORv3|";
  out += action;
  for (const auto& [key, value] : fields) {
    // An empty value gives the same text as a field that was not passed. Keys are written
    // unescaped, so they should be fixed names.
    if (value.empty()) continue;
    out += '|';
    out += key;
    out += '=';
    out += serviceRegistryCanonicalEscape(value);
  }
  return out;
}

std::string serviceRegistryDigestB64(std::string_view text) {
  auto d = platform::crypto::sha256(text);
  return frame::encodeBase64URLRaw(std::span<const std::uint8_t>(d.data(), d.size()));
}

namespace {
// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string svcSignLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
}  // namespace

std::string serviceRegistryServiceUID(std::string_view serviceID) {
  return "svc_" + serviceRegistryDigestB64("QORv3|service|" + svcSignLower(serviceID));
}

std::string serviceRegistryAgentID(std::string_view serviceUID, std::string_view domain,
                                   std::string_view operatorWalletID) {
  // The uid and domain are folded, but the wallet id keeps its case, so wallets that differ only
  // in case get different agent ids.
  std::string input = "QORv3|service-agent|" + svcSignLower(serviceUID) + "|" + svcSignLower(domain) + "|" +
                      std::string(operatorWalletID);
  return "agent_" + serviceRegistryDigestB64(input);
}

std::string serviceRegistryChallengeID(std::string_view agentID, std::string_view nonce,
                                       int64_t createdMicros) {
  std::string input = "QORv3|service-health|" + std::string(agentID) + "|" + std::string(nonce) + "|" +
                      std::to_string(createdMicros);
  return "sr_ch_" + serviceRegistryDigestB64(input);
}

platform::Status serviceRegistryWriteSortedJSON(std::string& out, const Json& value) {
  // Objects already keep their keys in byte order; records are written as
  // objects so that the order of insertion never shows.
  if (value.is_record()) {
    // Assigning by key means that the last of any repeated keys in a record wins. Nested records
    // are converted in turn as the recursion reaches them.
    Json asObject = Json::object();
    for (const auto& [k, v] : value.as_record().fields) asObject.as_object()[k] = v;
    return serviceRegistryWriteSortedJSON(out, asObject);
  }
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : value.as_object()) {
      if (!first) out += ',';
      first = false;
      platform::json::append_quoted(out, k);
      out += ':';
      // On failure, out keeps the part already written. serviceRegistryMarshalSorted drops that
      // part and returns just the error.
      if (auto st = serviceRegistryWriteSortedJSON(out, v); !st) return st;
    }
    out += '}';
    return {};
  }
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& v : value.as_array()) {
      if (!first) out += ',';
      first = false;
      if (auto st = serviceRegistryWriteSortedJSON(out, v); !st) return st;
    }
    out += ']';
    return {};
  }
  return platform::json::write(out, value);
}

platform::Result<std::string> serviceRegistryMarshalSorted(const Json& value) {
  std::string out;
  if (auto st = serviceRegistryWriteSortedJSON(out, value); !st)
    return std::unexpected(std::move(st.error()));
  return out;
}

platform::Result<std::string> serviceRegistryEventHash(std::string_view eventType, const Json& payload,
                                                       std::string_view signature) {
  auto body = serviceRegistryMarshalSorted(payload);
  if (!body) return std::unexpected(std::move(body.error()).wrap("service registry event hash"));
  // JSON escapes line feeds inside texts and this form is compact, so the body has none of its own
  // and the separators stay distinct.
  std::string input(eventType);
  input += '\n';
  input += *body;
  input += '\n';
  input += signature;
  return "ev_" + serviceRegistryDigestB64(input);
}

std::string serviceRegistryJSONArray(const Json& value) {
  // Tests the type before encoding, so a wrong type gives an empty list while a list that cannot
  // be encoded gives null.
  if (!value.is_array()) return "[]";
  auto text = serviceRegistryMarshalSorted(value);
  return text ? *text : "null";
}

std::string serviceRegistryJSONObject(const Json& value) {
  if (!value.is_object() && !value.is_record()) return "{}";
  auto text = serviceRegistryMarshalSorted(value);
  return text ? *text : "null";
}

}  // namespace meshd::services
