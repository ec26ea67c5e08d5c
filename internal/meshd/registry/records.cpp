/*
 * Turns registry records into JSON and back, and holds the helpers for registry addresses,
 * challenges and join identities. Writers leave out unset optional fields, and readers treat a
 * missing or null key as "keep the record's default", so the two sides fit together. A present
 * value of the wrong kind fails the whole read with InvalidArgument. The URL helpers share one
 * small parser, and the join identity is compared through its canonical hash. Nothing here keeps
 * state between calls.
 */
#include "meshd/registry/records.h"

#include <fmt/format.h>

#include <algorithm>

#include "meshd/frame/canonical.h"
#include "meshd/frame/text.h"
#include "platform/crypto/digest.h"

namespace meshd::registry {

using platform::ErrorCode;
using platform::Result;
using platform::Status;

namespace {

// With omitEmpty an empty value leaves the key out entirely. Without it the key is written as "",
// so consumers can count on its presence.
void putText(Json& out, const char* key, const std::string& v, bool omitEmpty = false) {
  if (omitEmpty && v.empty()) return;
  out.set(key, v);
}

// Only an unset value is left out; a set 0 is still written. The heartbeat age goes through here
// too, not just times.
void putTime(Json& out, const char* key, const std::optional<int64_t>& v) {
  if (v) out.set(key, *v);
}

Json textList(const std::vector<std::string>& list) {
  Json arr = Json::array();
  for (const auto& s : list) arr.push_back(s);
  return arr;
}

// Returning the bare unexpected lets the same helper serve functions that return Status and those
// that return a Result.
std::unexpected<platform::Error> kindError(std::string_view key, std::string_view want) {
  return platform::fail(ErrorCode::InvalidArgument, fmt::format("json: field {} must be {}", key, want));
}

// The readers of one JSON object's fields into a record.
struct fieldReader {
  // Held by reference, so the JSON value must outlive the reader.
  const Json& obj;

  // Missing and null are folded into one case here, so no reader below has to tell them apart.
  const Json* at(std::string_view key) const {
    const Json* v = obj.find(key);
    return (v && !v->is_null()) ? v : nullptr;
  }
  Status text(std::string_view key, std::string& out) const {
    const Json* v = at(key);
    if (!v) return {};
    if (!v->is_string()) return kindError(key, "a string");
    out = v->as_string();
    return {};
  }
  // A number kept as text is accepted only if it parses as a decimal int64. On an error, out keeps
  // its earlier value.
  Status integer(std::string_view key, int64_t& out) const {
    const Json* v = at(key);
    if (!v) return {};
    if (v->is_int()) {
      out = v->as_int();
      return {};
    }
    if (v->is_number_text()) {
      if (auto n = frame::parseDecimalInt64(v->as_number_text())) {
        out = *n;
        return {};
      }
    }
    return kindError(key, "an integer");
  }
  Status optionalInteger(std::string_view key, std::optional<int64_t>& out) const {
    if (!at(key)) return {};
    // Reading into a local first means out becomes set only on success. A present 0 gives a set 0,
    // while a missing key leaves it unset.
    int64_t n = 0;
    if (auto st = integer(key, n); !st) return st;
    out = n;
    return {};
  }
  // Unlike stringListFromAny this is strict: one entry of another kind fails the field. Entries
  // before the bad one are already in out by then, so the caller has to discard the record, as
  // nodeRecordFromJSON does.
  Status texts(std::string_view key, std::vector<std::string>& out) const {
    const Json* v = at(key);
    if (!v) return {};
    if (!v->is_array()) return kindError(key, "a list of strings");
    for (const auto& item : v->as_array()) {
      if (!item.is_string()) return kindError(key, "a list of strings");
      out.push_back(item.as_string());
    }
    return {};
  }
  Status flag(std::string_view key, bool& out) const {
    const Json* v = at(key);
    if (!v) return {};
    if (!v->is_bool()) return kindError(key, "a boolean");
    out = v->as_bool();
    return {};
  }
};

// The braced list is evaluated left to right before this runs, so every field is read even after a
// failure. The first failure in list order is returned: if created_at and expires_at are both
// wrong, the error names created_at.
Status readAll(std::initializer_list<Status> steps) {
  for (const auto& st : steps) {
    if (!st) return st;
  }
  return {};
}

std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A scheme has to start with a letter; digits, plus, minus and dot are allowed only after it.
bool schemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// scheme and host (with port) of an absolute URL; nothing when text has none.
struct urlParts {
  std::string scheme;
  std::string host;
};
std::optional<urlParts> parseAbsoluteURL(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; ++i) {
    if (!schemeChar(text[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  // Without a slash, question mark or hash the search gives npos, and substr then takes the whole
  // rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Everything up to the last @ is user information, not host, so "a@b@c" leaves "c".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  for (char c : authority) {
    // The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
    // refused along with spaces and control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return std::nullopt;
  }
  return urlParts{frame::asciiLower(text.substr(0, sep)), std::string(authority)};
}

}  // namespace

bool isNetworkNodeStatus(std::string_view status) {
  return std::ranges::find(kNodeStatuses, status) != std::end(kNodeStatuses);
}

Json challengeRecordJSON(const RegistryChallengeRecord& c) {
  Json out = Json::record();
  putText(out, "challenge_id", c.ChallengeID);
  putText(out, "target_type", c.TargetType);
  putText(out, "target_id", c.TargetID);
  putText(out, "challenge_token", c.ChallengeToken);
  putText(out, "http_url", c.HTTPURL, true);
  putText(out, "dns_name", c.DNSName, true);
  putText(out, "expected_dns_value", c.ExpectedDNSValue, true);
  putText(out, "status", c.Status);
  out.set("created_at", c.CreatedAt);
  out.set("expires_at", c.ExpiresAt);
  putTime(out, "verified_at", c.VerifiedAt);
  putText(out, "error_code", c.ErrorCode, true);
  putText(out, "error_message", c.ErrorMessage, true);
  return out;
}

// Base fields are written even when empty, while those passed with true vanish when empty. A new
// field needs a line both here and in nodeRecordFromJSON, or it is lost on a round trip.
Json nodeRecordJSON(const NetworkNodeRecord& n) {
  Json out = Json::record();
  putText(out, "node_id", n.NodeID);
  putText(out, "node_type", n.NodeType);
  putText(out, "owner_wallet_id", n.OwnerWalletID);
  putText(out, "node_wallet_id", n.NodeWalletID);
  putText(out, "sign_pubkey", n.SignPubkey);
  putText(out, "tls_cert_fingerprint", n.TLSCertFingerprint, true);
  putText(out, "base_url", n.BaseURL);
  putText(out, "wss_url", n.WSSURL, true);
  putText(out, "protocol_version", n.ProtocolVersion);
  putText(out, "crypto_profile", n.CryptoProfile);
  out.set("capabilities", textList(n.Capabilities));
  putText(out, "status", n.Status);
  putText(out, "join_fee_units", n.JoinFeeUnits);
  putText(out, "join_fee_status", n.JoinFeeStatus);
  putText(out, "join_fee_tx_hash", n.JoinFeeTxHash, true);
  putText(out, "challenge_status", n.ChallengeStatus);
  putText(out, "approved_vote_id", n.ApprovedVoteID, true);
  putText(out, "system_entry_hash", n.SystemEntryHash, true);
  putText(out, "source", n.Source, true);
  putText(out, "reason", n.Reason, true);
  out.set("created_at", n.CreatedAt);
  out.set("updated_at", n.UpdatedAt);
  putTime(out, "approved_at", n.ApprovedAt);
  if (n.Challenge) out.set("challenge", challengeRecordJSON(*n.Challenge));
  putText(out, "operational_status", n.OperationalStatus, true);
  putTime(out, "heartbeat_age_seconds", n.HeartbeatAgeSeconds);
  // Written only when true. A reader that finds no key keeps the record's default.
  if (n.HeartbeatVerified) out.set("heartbeat_verified", true);
  return out;
}

Json serviceRecordJSON(const NetworkServiceRecord& s) {
  Json out = Json::record();
  putText(out, "service_id", s.ServiceID);
  putText(out, "owner_wallet_id", s.OwnerWalletID);
  putText(out, "service_wallet_id", s.ServiceWalletID);
  putText(out, "service_type", s.ServiceType);
  putText(out, "base_url", s.BaseURL);
  // Consumers get an object in every case: metadata of another kind, such as null or a list, is
  // replaced by an empty one.
  out.set("public_metadata", s.PublicMetadata.is_object() ? s.PublicMetadata : Json::object());
  putText(out, "sign_pubkey", s.SignPubkey);
  putText(out, "tls_cert_fingerprint", s.TLSCertFingerprint, true);
  out.set("capabilities", textList(s.Capabilities));
  putText(out, "status", s.Status);
  putText(out, "join_fee_units", s.JoinFeeUnits);
  putText(out, "join_fee_status", s.JoinFeeStatus);
  putText(out, "join_fee_tx_hash", s.JoinFeeTxHash, true);
  putText(out, "challenge_status", s.ChallengeStatus);
  putText(out, "approved_vote_id", s.ApprovedVoteID, true);
  putText(out, "system_entry_hash", s.SystemEntryHash, true);
  out.set("created_at", s.CreatedAt);
  out.set("updated_at", s.UpdatedAt);
  putTime(out, "approved_at", s.ApprovedAt);
  if (s.Challenge) out.set("challenge", challengeRecordJSON(*s.Challenge));
  return out;
}

Json tombstoneJSON(const NetworkBlocklistTombstone& t) {
  Json out = Json::record();
  putText(out, "tombstone_id", t.TombstoneID);
  putText(out, "target_type", t.TargetType);
  putText(out, "target_id", t.TargetID);
  putText(out, "action", t.Action);
  putText(out, "reason_code", t.ReasonCode);
  putText(out, "status", t.Status);
  // Both flags are written even when false, unlike heartbeat_verified in a node record.
  out.set("delete_payload", t.DeletePayload);
  out.set("block_future_interaction", t.BlockFutureInteraction);
  putText(out, "vote_id", t.VoteID, true);
  putText(out, "system_entry_hash", t.SystemEntryHash, true);
  out.set("created_at", t.CreatedAt);
  putTime(out, "applied_at", t.AppliedAt);
  return out;
}

// Null yields a default record and not an error. Keys that are not listed here are ignored.
Result<RegistryChallengeRecord> challengeRecordFromJSON(const Json& v) {
  RegistryChallengeRecord c;
  if (v.is_null()) return c;
  if (!v.is_object()) return kindError("challenge", "an object");
  fieldReader r{v};
  if (auto st = readAll({r.text("challenge_id", c.ChallengeID), r.text("target_type", c.TargetType),
                         r.text("target_id", c.TargetID), r.text("challenge_token", c.ChallengeToken),
                         r.text("http_url", c.HTTPURL), r.text("dns_name", c.DNSName),
                         r.text("expected_dns_value", c.ExpectedDNSValue), r.text("status", c.Status),
                         r.integer("created_at", c.CreatedAt), r.integer("expires_at", c.ExpiresAt),
                         r.optionalInteger("verified_at", c.VerifiedAt), r.text("error_code", c.ErrorCode),
                         r.text("error_message", c.ErrorMessage)});
      !st) {
    return platform::fail(std::move(st.error()));
  }
  return c;
}

Result<NetworkNodeRecord> nodeRecordFromJSON(const Json& v) {
  NetworkNodeRecord n;
  if (v.is_null()) return n;
  if (!v.is_object()) return kindError("node", "an object");
  fieldReader r{v};
  if (auto st = readAll({r.text("node_id", n.NodeID),
                         r.text("node_type", n.NodeType),
                         r.text("owner_wallet_id", n.OwnerWalletID),
                         r.text("node_wallet_id", n.NodeWalletID),
                         r.text("sign_pubkey", n.SignPubkey),
                         r.text("tls_cert_fingerprint", n.TLSCertFingerprint),
                         r.text("base_url", n.BaseURL),
                         r.text("wss_url", n.WSSURL),
                         r.text("protocol_version", n.ProtocolVersion),
                         r.text("crypto_profile", n.CryptoProfile),
                         r.texts("capabilities", n.Capabilities),
                         r.text("status", n.Status),
                         r.text("join_fee_units", n.JoinFeeUnits),
                         r.text("join_fee_status", n.JoinFeeStatus),
                         r.text("join_fee_tx_hash", n.JoinFeeTxHash),
                         r.text("challenge_status", n.ChallengeStatus),
                         r.text("approved_vote_id", n.ApprovedVoteID),
                         r.text("system_entry_hash", n.SystemEntryHash),
                         r.text("source", n.Source),
                         r.text("reason", n.Reason),
                         r.integer("created_at", n.CreatedAt),
                         r.integer("updated_at", n.UpdatedAt),
                         r.optionalInteger("approved_at", n.ApprovedAt),
                         r.text("operational_status", n.OperationalStatus),
                         r.optionalInteger("heartbeat_age_seconds", n.HeartbeatAgeSeconds),
                         r.flag("heartbeat_verified", n.HeartbeatVerified)});
      !st) {
    return platform::fail(std::move(st.error()));
  }
  // at() hides a null challenge, so Challenge stays unset. Passing the null on to
  // challengeRecordFromJSON would instead set it to a default record.
  if (const Json* c = r.at("challenge")) {
    auto challenge = challengeRecordFromJSON(*c);
    if (!challenge) return platform::fail(std::move(challenge.error()));
    n.Challenge = std::move(*challenge);
  }
  return n;
}

// Lenient counterpart of fieldReader::texts: anything but a list gives an empty result, numbers
// become their text, and other kinds are skipped. For example [" a ", 7, null, true, ""] gives "a"
// and "7".
std::vector<std::string> stringListFromAny(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v.as_array()) {
    std::string_view text;
    if (item.is_string()) {
      text = item.as_string();
    } else if (item.is_number_text()) {
      text = item.as_number_text();
    } else if (item.is_int()) {
      out.push_back(std::to_string(item.as_int()));
      continue;
    } else if (item.is_uint()) {
      out.push_back(std::to_string(item.as_uint()));
      continue;
    } else {
      continue;
    }
    text = frame::trimSpace(text);
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

std::string registryRecordHost(std::string_view address) {
  std::string lowered = frame::asciiLower(frame::trimSpace(address));
  if (lowered.empty()) return "";
  std::string host;
  if (auto parts = parseAbsoluteURL(lowered); parts && !parts->host.empty()) {
    host = parts->host;
  } else {
    std::string_view s = lowered;
    if (s.starts_with("https://")) s.remove_prefix(8);
    if (s.starts_with("http://")) s.remove_prefix(7);
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    host = std::string(s.substr(0, s.find('/')));
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool validateRegistryURL(std::string_view text) {
  auto parts = parseAbsoluteURL(frame::trimSpace(text));
  return parts && parts->scheme == "https" && !parts->host.empty();
}

// The text has two characters per byte, so the result is 2 * n long. A failure of the random
// source is passed on to the caller.
Result<std::string> randomHex(std::size_t n) {
  auto bytes = platform::crypto::randomBytes(n);
  if (!bytes) return platform::fail(std::move(bytes.error()));
  return platform::crypto::hexEncode(*bytes);
}

Result<RegistryChallengeRecord> newRegistryChallenge(std::string_view targetType, std::string_view targetID,
                                                     std::string_view baseURL, int64_t now) {
  auto token = randomHex(24);
  if (!token) return platform::fail(std::move(token.error()));
  // Every target type other than "service" gets the node document.
  std::string_view document = targetType == "service" ? "service-challenge" : "node-challenge";
  RegistryChallengeRecord c;
  // The 24 random bytes make 48 hex characters, and the id takes the first 24. This has to come
  // before the token is moved into the record below.
  c.ChallengeID = "challenge-" + token->substr(0, 24);
  c.TargetType = std::string(targetType);
  c.TargetID = std::string(targetID);
  c.ChallengeToken = std::move(*token);
  c.HTTPURL = withoutTrailingSlashes(baseURL) + "/.well-known/orvek/" + std::string(document);
  c.Status = "pending";
  c.CreatedAt = now;
  // With now at 1000 the challenge expires at 4600. The DNS, error and verification fields stay
  // unset, and challengeRecordJSON therefore leaves them out.
  c.ExpiresAt = now + 3600;
  return c;
}

// Holds only what a node states about itself when joining. Status, fees, times and challenge are
// left out, so changes to them do not alter the identity. Adding or renaming a key changes the
// hash that sameRegistryNodeJoinIdentity compares.
Json registryNodeJoinIdentity(const NetworkNodeRecord& n) {
  auto trimmed = [](const std::string& s) { return std::string(frame::trimSpace(s)); };
  Json caps = Json::array();
  // Capabilities go in as they are, untrimmed and in their given order, unlike the text fields.
  for (const auto& c : n.Capabilities) caps.push_back(c);
  return Json::obj({{"node_id", trimmed(n.NodeID)},
                    {"node_type", trimmed(n.NodeType)},
                    {"owner_wallet_id", trimmed(n.OwnerWalletID)},
                    {"node_wallet_id", trimmed(n.NodeWalletID)},
                    {"sign_pubkey", trimmed(n.SignPubkey)},
                    {"tls_cert_fingerprint", trimmed(n.TLSCertFingerprint)},
                    {"base_url", withoutTrailingSlashes(frame::trimSpace(n.BaseURL))},
                    {"wss_url", withoutTrailingSlashes(frame::trimSpace(n.WSSURL))},
                    {"protocol_version", trimmed(n.ProtocolVersion)},
                    {"crypto_profile", trimmed(n.CryptoProfile)},
                    {"capabilities", std::move(caps)}});
}

bool sameRegistryNodeJoinIdentity(const NetworkNodeRecord& stored, const NetworkNodeRecord& candidate) {
  auto a = frame::canonicalHash(registryNodeJoinIdentity(stored));
  auto b = frame::canonicalHash(registryNodeJoinIdentity(candidate));
  return a && b && *a == *b;
}

}  // namespace meshd::registry
