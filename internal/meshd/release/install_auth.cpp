/*
 * Decides whether a signed install authorization permits a node setup, and supplies the parsers
 * that decision needs. JSON becomes a record of strings, the record passes a shape check, its key
 * must be in the owner list, and last the ML-DSA-65 signature is checked over the SHA3-256 digest
 * of a canonical text. The functions keep no state between calls; the current time, key list and
 * verifier path come in as arguments. Most text is trimmed at the point of use rather than at
 * decoding, so a decoded record still holds the input as written.
 */
#include "meshd/release/install_auth.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "meshd/frame/config.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"

namespace meshd::release {

namespace json = platform::json;
using platform::ErrorCode;
using platform::fail;

namespace {

std::string trimmedOf(std::string_view s) { return std::string(frame::trimSpace(s)); }

// Ties a JSON key to a member of the record, so that encoding and decoding share one table and
// cannot drift apart.
struct InstallAuthField {
  const char* key;
  std::string InstallAuthorization::*field;
  bool omitEmpty;
};

// A new field needs an entry here to be read or written at all. To be covered by the signature it
// must also be added to CanonicalInstallAuthMessage.
constexpr InstallAuthField kInstallAuthFields[] = {
    {"schema", &InstallAuthorization::Schema, false},
    {"service", &InstallAuthorization::Service, false},
    {"domain", &InstallAuthorization::Domain, false},
    {"bootstrap_relay", &InstallAuthorization::BootstrapRelay, true},
    {"issued_at", &InstallAuthorization::IssuedAt, false},
    {"expires_at", &InstallAuthorization::ExpiresAt, false},
    {"nonce", &InstallAuthorization::Nonce, false},
    {"allowed_channel", &InstallAuthorization::AllowedChannel, false},
    {"allowed_package", &InstallAuthorization::AllowedPackage, false},
    {"allowed_version", &InstallAuthorization::AllowedVersion, true},
    {"operator_note", &InstallAuthorization::OperatorNote, true},
    {"owner_wallet_id", &InstallAuthorization::OwnerWalletID, false},
    {"owner_pubkey", &InstallAuthorization::OwnerPubkey, false},
    {"signature_algorithm", &InstallAuthorization::SignatureAlgorithm, false},
    {"crypto_profile", &InstallAuthorization::CryptoProfile, false},
    {"signature", &InstallAuthorization::Signature, false},
};

// Spelled out as ranges because the result must not depend on the locale, as isalnum does.
bool isAlnumASCII(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Reads exactly n digits, or returns -1 when the text is too short or holds another character. For
// "2026-01", position 5 and length 2 give 1.
int digitsAt(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl allocates the returned string, so it is copied and then released with curl_free. A
// missing part and an error both come back as empty text.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// Tells a part that is present but empty from one that is absent, which urlPart cannot do.
bool urlHasPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  const bool has = curl_url_get(u, part, &out, 0) == CURLUE_OK && out != nullptr;
  if (out) curl_free(out);
  return has;
}

}  // namespace

json::Json installAuthorizationJSON(const InstallAuthorization& a) {
  json::Json out = json::Json::record();
  for (const auto& f : kInstallAuthFields) {
    const std::string& v = a.*(f.field);
    // Optional fields are left out when empty; required ones are written even then, so a reader
    // can see the gap.
    if (f.omitEmpty && v.empty()) continue;
    out.set(f.key, v);
  }
  return out;
}

// Checks JSON types only; required values and their meaning are left to ValidateInstallAuthShape.
// Keys outside the table are ignored.
platform::Result<InstallAuthorization> decodeInstallAuthorization(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return fail(doc.error());
  InstallAuthorization a;
  if (doc->is_null()) return a;
  if (!doc->is_object()) return fail(ErrorCode::Parse, "install authorization must be a JSON object");
  for (const auto& f : kInstallAuthFields) {
    const json::Json* v = doc->find(f.key);
    // Absent and null are treated alike and leave the member at its initial value.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return fail(ErrorCode::Parse, std::string("json: ") + f.key + " must be a string");
    a.*(f.field) = v->as_string();
  }
  return a;
}

// Builds the text whose digest is signed. Signer and verifier must produce the same bytes, so the
// order, the labels and the trimming are fixed, and an empty field still contributes its label.
// Changing any of this invalidates existing signatures.
std::string CanonicalInstallAuthMessage(const InstallAuthorization& a) {
  std::string m = "OrvekInstallAuthV1|service=" + trimmedOf(a.Service);
  // Domain is the one field lowercased, so its letter case does not affect the signature.
  m += "|domain=" + frame::asciiLower(frame::trimSpace(a.Domain));
  m += "|bootstrap_relay=" + trimmedOf(a.BootstrapRelay);
  m += "|issued_at=" + trimmedOf(a.IssuedAt);
  m += "|expires_at=" + trimmedOf(a.ExpiresAt);
  m += "|nonce=" + trimmedOf(a.Nonce);
  m += "|allowed_package=" + trimmedOf(a.AllowedPackage);
  m += "|allowed_channel=" + trimmedOf(a.AllowedChannel);
  m += "|allowed_version=" + trimmedOf(a.AllowedVersion);
  return m;
}

// Reads the fixed positions of the date and time first, then an optional fraction, then a
// mandatory zone. The result is UTC, and trailing text is an error.
platform::Result<SysTime> parseRFC3339(std::string_view text) {
  auto bad = [&] {
    return fail(ErrorCode::Parse, "parsing time \"" + std::string(text) + "\" as RFC 3339: invalid form");
  };
  std::string_view s = text;
  const int year = digitsAt(s, 0, 4), month = digitsAt(s, 5, 2), day = digitsAt(s, 8, 2);
  const int hour = digitsAt(s, 11, 2), minute = digitsAt(s, 14, 2), second = digitsAt(s, 17, 2);
  // This must come before the separator checks: a valid second proves that at least 19 characters
  // exist, so the indexes up to 16 are in range.
  if (year < 0 || month < 1 || day < 1 || hour < 0 || minute < 0 || second < 0) return bad();
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return bad();
  if (month > 12 || hour > 23 || minute > 59 || second > 59) return bad();
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                        std::chrono::day(unsigned(day))};
  // Catches days the month does not have, such as February 30.
  if (!ymd.ok()) return bad();
  std::size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit counts 100000000 ns, so ".25" gives 200000000 + 50000000. After nine digits
    // the scale reaches 0, and further digits are read but add nothing.
    int64_t scale = 100000000;
    int64_t ns = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
    frac = std::chrono::nanoseconds(ns);
  }
  // A time without a zone is ambiguous and is refused.
  if (pos >= s.size()) return bad();
  std::chrono::seconds offset{0};
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    // The offset has the form +hh:mm, six characters with its sign, which is why pos moves by 6
    // below.
    const int oh = digitsAt(s, pos + 1, 2), om = digitsAt(s, pos + 4, 2);
    if (oh < 0 || om < 0 || pos + 3 >= s.size() || s[pos + 3] != ':' || oh > 23 || om > 59) return bad();
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Local time minus offset gives UTC: 02:00 at +02:00 becomes 00:00, and a negative offset adds.
  const auto t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                 std::chrono::seconds(second) - offset;
  // The clock's tick may be coarser than a nanosecond, in which case the surplus digits are cut
  // off.
  return std::chrono::time_point_cast<SysTime::duration>(t) +
         std::chrono::duration_cast<SysTime::duration>(frac);
}

std::string formatRFC3339UTC(std::chrono::sys_seconds t) {
  // Rounding down, not toward zero, keeps times before 1970 right: one second before the epoch
  // gives day -1 and 23:59:59.
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(t - days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()));
  return buf;
}

// Checks what can be judged from the record alone, without keys or cryptography, and reports the
// first problem found. Passing says nothing about who signed it.
platform::Status ValidateInstallAuthShape(SysTime now, const InstallAuthorization& a) {
  auto broken = [](std::string text) { return fail(ErrorCode::InvalidArgument, std::move(text)); };
  if (trimmedOf(a.Schema) != kInstallAuthSchema) return broken("install authorization schema is not supported");
  if (trimmedOf(a.Service) != "relay") return broken("install authorization service must be relay");
  if (trimmedOf(a.AllowedPackage) != "orvek-relay")
    return broken("install authorization package must be orvek-relay");
  // The search runs on the untrimmed value, so spaces around the domain are refused here, unlike
  // around the other fields.
  if (trimmedOf(a.Domain).empty() || a.Domain.find_first_of("/ \t\r\n") != std::string::npos)
    return broken("install authorization domain is invalid");
  if (trimmedOf(a.Nonce).empty()) return broken("install authorization nonce is required");
  const std::string wallet = trimmedOf(a.OwnerWalletID);
  // The id is optional, but if given must have the form walletIDOfTransportKey produces, 32
  // letters or digits.
  if (!wallet.empty()) {
    bool ok = wallet.size() == 32;
    for (char c : wallet) ok = ok && isAlnumASCII(c);
    if (!ok) return broken("install authorization owner_wallet_id is invalid");
  }
  if (trimmedOf(a.OwnerPubkey).empty()) return broken("install authorization owner_pubkey is required");
  if (trimmedOf(a.Signature).empty()) return broken("install authorization signature is required");
  if (trimmedOf(a.SignatureAlgorithm) != "ML-DSA-65")
    return broken("install authorization signature_algorithm must be ML-DSA-65");
  if (trimmedOf(a.CryptoProfile) != "qor-pq-v1")
    return broken("install authorization crypto_profile must be qor-pq-v1");
  auto expires = parseRFC3339(trimmedOf(a.ExpiresAt));
  if (!expires) return std::unexpected(expires.error().wrap("install authorization expires_at must be RFC3339"));
  // A zero now turns the expiry check off. The exact moment of expiry still counts as valid.
  if (now != SysTime{} && now > *expires) return broken("install authorization is expired");
  const std::string issued = trimmedOf(a.IssuedAt);
  // May be blank; if present it only has to parse and is not compared with now.
  if (!issued.empty()) {
    auto parsed = parseRFC3339(issued);
    if (!parsed) return std::unexpected(parsed.error().wrap("install authorization issued_at must be RFC3339"));
  }
  return {};
}

// Hashes the decoded key bytes, not their text form, and writes the digest as 32 base-62
// characters. A key that does not decode gives an empty string, which callers must not take for an
// id.
std::string walletIDOfTransportKey(std::string_view key) {
  auto bytes = traffic::decodeMLDSATransport(key);
  if (!bytes) return {};
  const auto digest = platform::crypto::sha3_256(platform::crypto::ByteView(bytes->data(), bytes->size()));
  return wallets::base62FromBytes(std::span<const std::uint8_t>(digest.data(), digest.size()), 32);
}

// Runs the batch verifier with a single item. False means the signature does not hold; an error
// means the check could not be carried out, so callers must keep the two apart.
platform::Result<bool> verifyOneMLDSA65(const platform::Context& ctx, const std::string& lattixPath,
                                        std::string_view message, std::string_view signatureText,
                                        std::string_view keyText) {
  auto sig = traffic::decodeMLDSATransport(signatureText);
  auto key = traffic::decodeMLDSATransport(keyText);
  // Undecodable input counts as a failed signature, not as an error.
  if (!sig || !key) return false;
  frame::PQConfig pq;
  pq.Path = lattixPath;
  pq.Configured = !lattixPath.empty();
  // A one-off check outside the daemon mode, limited to two seconds so that setup does not hang on
  // the verifier.
  pq.Daemon = false;
  pq.RequestLimit = std::chrono::seconds(2);
  traffic::MLDSAVerifier verifier;
  traffic::mldsaVerifyItem item{traffic::Bytes(message.begin(), message.end()), *sig, *key};
  auto results = verifier.verifyBatch(pq, nullptr, ctx, std::span<const traffic::mldsaVerifyItem>(&item, 1));
  if (!results) return std::unexpected(results.error());
  // Requiring exactly one result keeps an empty answer from being read as success.
  return results->size() == 1 && (*results)[0];
}

// Cheap checks come first and the external verifier runs last. A valid signature is not enough:
// the key must also be listed, otherwise anyone could sign with a key of their own and include it.
platform::Status VerifyInstallAuthorization(const platform::Context& ctx, const InstallAuthorization& a,
                                            const std::vector<std::string>& ownerKeys,
                                            const std::string& lattixPath, SysTime now) {
  if (auto shape = ValidateInstallAuthShape(now, a); !shape) return shape;
  auto broken = [](std::string text) { return fail(ErrorCode::InvalidArgument, std::move(text)); };
  if (ownerKeys.empty()) return broken("install authorization owner key list is empty");
  const std::string pubkey = trimmedOf(a.OwnerPubkey);
  if (!stringInList(pubkey, ownerKeys))
    return broken("install authorization owner_pubkey is not in allowed owner key list");
  // Decoding is tested here to give a precise message, since verifyOneMLDSA65 would fold both
  // cases into a plain false.
  if (!traffic::decodeMLDSATransport(pubkey))
    return broken("install authorization owner_pubkey is not valid ML-DSA-65 transport");
  if (!traffic::decodeMLDSATransport(trimmedOf(a.Signature)))
    return broken("install authorization signature is not valid ML-DSA-65 transport");
  // The wallet id lies outside the signed text and becomes the node's owner,
  // so it must be the one the signing key gives.
  const std::string wallet = trimmedOf(a.OwnerWalletID);
  if (!wallet.empty() && wallet != walletIDOfTransportKey(pubkey))
    return broken("install authorization owner_wallet_id does not match owner_pubkey");
  // The signature covers the 32 raw digest bytes, not the canonical text or a hex form of it.
  const auto digest = platform::crypto::sha3_256(CanonicalInstallAuthMessage(a));
  auto ok = verifyOneMLDSA65(ctx, lattixPath,
                             std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                             trimmedOf(a.Signature), pubkey);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return broken("install authorization signature is invalid");
  return {};
}

// Compares whole entries exactly, ignoring only surrounding whitespace. Letter case matters, so
// another spelling of the same key does not match.
bool stringInList(std::string_view text, const std::vector<std::string>& list) {
  const std::string_view want = frame::trimSpace(text);
  for (const auto& item : list) {
    if (frame::trimSpace(item) == want) return true;
  }
  return false;
}

platform::Result<RelayDomain> validateRelayDomain(std::string_view text) {
  const std::string domain = frame::asciiLower(frame::trimSpace(text));
  auto bad = [] { return fail(ErrorCode::InvalidArgument, "domain must be a DNS FQDN"); };
  if (domain.empty() || domain.find_first_of("/:@?#\r\n") != std::string::npos ||
      domain.find('.') == std::string::npos || domain.front() == '[')
    return bad();
  unsigned char addr[16];
  if (inet_pton(AF_INET, domain.c_str(), addr) == 1 || inet_pton(AF_INET6, domain.c_str(), addr) == 1)
    return bad();
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=<>[]\"";
  for (unsigned char c : domain) {
    // Non-ASCII bytes pass through unchanged; spaces and control characters fall to the check
    // below.
    if (c >= 0x80 || isAlnumASCII(static_cast<char>(c))) continue;
    if (kAllowed.find(static_cast<char>(c)) == std::string_view::npos) return bad();
  }
  return RelayDomain{domain, "https://" + domain};
}

platform::Result<std::string> validateHTTPSOrigin(std::string_view text, std::string_view label) {
  const std::string trimmed = trimmedOf(text);
  auto bad = [&] { return fail(ErrorCode::InvalidArgument, std::string(label) + " must be an HTTPS origin"); };
  std::unique_ptr<CURLU, CurlURLDeleter> u(curl_url());
  if (!u || trimmed.empty() || trimmed.find_first_of(" \t\r\n") != std::string::npos) return bad();
  // With no flags set libcurl does not guess a scheme, so a bare host name fails here.
  if (curl_url_set(u.get(), CURLUPART_URL, trimmed.c_str(), 0) != CURLUE_OK) return bad();
  if (frame::asciiLower(urlPart(u.get(), CURLUPART_SCHEME)) != "https") return bad();
  if (urlPart(u.get(), CURLUPART_HOST).empty()) return bad();
  if (urlHasPart(u.get(), CURLUPART_USER) || urlHasPart(u.get(), CURLUPART_PASSWORD)) return bad();
  const std::string path = urlPart(u.get(), CURLUPART_PATH);
  // libcurl reports "/" for a URL without a path, so that value has to be accepted.
  if (!path.empty() && path != "/") return bad();
  // libcurl drops an empty "?" or "#", which still is a query or fragment.
  if (urlHasPart(u.get(), CURLUPART_QUERY) || urlHasPart(u.get(), CURLUPART_FRAGMENT) ||
      trimmed.find_first_of("?#") != std::string::npos)
    return bad();
  std::string origin = trimmed;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

// Takes a bare array or an object with "keys". One entry that is not a string rejects the whole
// list, so a damaged file cannot yield a shorter one unnoticed.
platform::Result<std::vector<std::string>> decodeOwnerKeys(std::string_view bytes) {
  auto doc = json::parse(bytes);
  auto notAList = [] {
    return fail(ErrorCode::Parse,
                "decode owner public keys file: expected JSON array or {\"keys\": [...]}");
  };
  if (!doc) return notAList();
  const json::Json* list = &*doc;
  if (doc->is_null()) return std::vector<std::string>{};
  if (doc->is_object()) {
    list = doc->find("keys");
    // No list given means an empty list, which VerifyInstallAuthorization later refuses with its
    // own message.
    if (!list || list->is_null()) return std::vector<std::string>{};
  }
  if (!list->is_array()) return notAList();
  std::vector<std::string> keys;
  for (const auto& item : list->as_array()) {
    if (!item.is_string()) return notAList();
    keys.push_back(item.as_string());
  }
  return keys;
}

// A blank path and an unopenable file fail with different codes, the second with the system's
// reason; the content is judged by decodeOwnerKeys.
platform::Result<std::vector<std::string>> readOwnerKeys(const std::string& path) {
  if (frame::trimSpace(path).empty()) return fail(ErrorCode::InvalidArgument, "owner public keys file is required");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorCode::Io, "read owner public keys file: open " + path + ": " + std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  return decodeOwnerKeys(buf.str());
}

}  // namespace meshd::release
