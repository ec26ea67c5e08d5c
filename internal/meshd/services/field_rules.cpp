/*
 * Checks and normalizes the fields of service registry requests. Each rule takes a JSON value,
 * turns it into trimmed text and returns either the cleaned value or a 400 error with a code and
 * message. The domain and URL rules also refuse hosts that the private-host test recognizes.
 * Callers should keep the returned value, not the input, because several rules change case, drop
 * parts or shorten the text.
 */
#include "meshd/services/field_rules.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <cctype>
#include <cstring>

#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"

namespace meshd::services {

namespace {

std::unexpected<serviceRegistryMutationError> fieldFail(std::string_view code, std::string message) {
  return svcFail(400, code, message);
}

// Characters (code points) of a UTF-8 text; invalid bytes count one each.
size_t svcCodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are passed over, so "é" (C3 A9) counts
    // as one.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first limit characters of a UTF-8 text.
std::string svcFirstCodePoints(std::string_view s, size_t limit) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls just before the first byte of the character after the limit, so no character
      // is split: "éa" with limit 1 gives the two bytes of "é".
      if (n == limit) return std::string(s.substr(0, i));
      ++n;
    }
  }
  return std::string(s);
}

bool svcStrictBase64URL(std::string_view text) {
  // Empty text is refused here, so a missing signature or key cannot pass as an encoding of zero
  // bytes.
  if (text.empty()) return false;
  return frame::decodeBase64URLRaw(text).has_value();
}

}  // namespace

// Trimming happens here, before any length or pattern check, so surrounding spaces neither fail a
// field nor end up in the result.
std::string serviceRegistryFieldText(const Json& value) {
  return std::string(frame::trimSpace(frame::valueToLegacyString(value)));
}

svcResult<std::string> serviceRegistryRequireServiceID(const Json& value) {
  // One segment that starts with a letter, then 1 to 15 more, each after a single ".", "_" or "-".
  // "orvek.telegram" passes, while "orvek" and "orvek..x" fail. The text is lowercased first, so
  // capitals are accepted but not kept.
  static const RE2 kServiceID(R"(^[a-z][a-z0-9]*(?:[._-][a-z0-9]+){1,15}$)");
  std::string id = frame::asciiLower(serviceRegistryFieldText(value));
  if (id.size() > 128 || !RE2::FullMatch(id, kServiceID))
    return fieldFail("SERVICE_ID_INVALID", "service_id must be a namespaced id like orvek.telegram");
  return id;
}

svcResult<std::string> serviceRegistryRequireWalletID(const Json& value, std::string_view field) {
  // Exactly 32 ASCII letters or digits, with their case kept.
  static const RE2 kWallet(R"(^[A-Za-z0-9]{32}$)");
  std::string id = serviceRegistryFieldText(value);
  if (!RE2::FullMatch(id, kWallet))
    return fieldFail("SERVICE_ID_INVALID", std::string(field) + " must be a 32-character wallet id");
  return id;
}

svcResult<std::string> serviceRegistryRequireBase64URL(const Json& value, std::string_view field) {
  std::string text = serviceRegistryFieldText(value);
  if (!svcStrictBase64URL(text))
    return fieldFail("SERVICE_SIGNATURE_INVALID", std::string(field) + " must be base64url");
  return text;
}

svcResult<std::string> serviceRegistryRequireSignature(const Json& value) {
  std::string text = serviceRegistryFieldText(value);
  if (!svcStrictBase64URL(text)) return fieldFail("SERVICE_SIGNATURE_INVALID", "signature must be base64url");
  return text;
}

svcResult<std::string> serviceRegistryRequireVersion(const Json& value, std::string_view field) {
  // Three numbers without leading zeros, so "1.02.3" fails.
  static const RE2 kSemver(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$)");
  // The dated form has four parts, and its last two may start with zero: "0.5.03.141530" passes
  // here although the three-part pattern refuses it.
  static const RE2 kDated(R"(^0\.[0-9]\.[0-9]{2}\.[0-9]{6}$)");
  std::string v = serviceRegistryFieldText(value);
  if (!RE2::FullMatch(v, kSemver) && !RE2::FullMatch(v, kDated))
    return fieldFail("AGENT_VERSION_INCOMPATIBLE",
                     std::string(field) + " must be MAJOR.MINOR.PATCH or 0.<Y>.<MM>.<DDHHMM>");
  return v;
}

svcResult<std::string> serviceRegistryRequireToken(const Json& value, std::string_view field, size_t limit) {
  // The first character must be a letter or digit, so a token cannot start with a dot or a dash.
  static const RE2 kToken(R"(^[A-Za-z0-9][A-Za-z0-9._-]*$)");
  std::string v = serviceRegistryFieldText(value);
  if (v.empty() || v.size() > limit || !RE2::FullMatch(v, kToken))
    return fieldFail("SERVICE_ID_INVALID", std::string(field) + " is invalid");
  return v;
}

svcResult<int64_t> serviceRegistryRequireTimestamp(const Json& value, std::string_view field) {
  std::string v = serviceRegistryFieldText(value);
  // The parser gives the number and the loop checks the characters; both must agree before the
  // value counts.
  auto n = frame::parseDecimalInt64(v);
  bool digitsOnly = !v.empty();
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // A sign is allowed only in front and only with something after it: "-5" passes the loop, "-"
    // alone does not.
    if (i == 0 && (c == '+' || c == '-') && v.size() > 1) continue;
    if (c < '0' || c > '9') digitsOnly = false;
  }
  if (!digitsOnly || !n)
    return fieldFail("SERVICE_ID_INVALID", std::string(field) + " must be an integer timestamp");
  return *n;
}

svcResult<std::string> serviceRegistryRequireOneOf(const Json& value, std::string_view field,
                                                   std::initializer_list<std::string_view> words) {
  // The comparison is exact and keeps case; only the surrounding spaces are forgiven.
  std::string v = serviceRegistryFieldText(value);
  for (auto w : words) {
    if (v == w) return v;
  }
  return fieldFail("SERVICE_ID_INVALID", std::string(field) + " is invalid");
}

svcResult<std::string> serviceRegistryRequireString(const Json& value, std::string_view field, size_t limit) {
  std::string v = serviceRegistryFieldText(value);
  // The limit counts characters, not bytes, so text outside ASCII gets the same room.
  if (v.empty() || svcCodePoints(v) > limit)
    return fieldFail("SERVICE_ID_INVALID", std::string(field) + " is required");
  return v;
}

std::optional<std::string> serviceRegistryOptionalString(const Json& value, size_t limit) {
  std::string v = serviceRegistryFieldText(value);
  if (v.empty()) return std::nullopt;
  // Text that is too long is shortened here, where serviceRegistryRequireString would refuse it.
  if (svcCodePoints(v) > limit) return svcFirstCodePoints(v, limit);
  return v;
}

// Judges the host by its text alone: local names first, then IPv4 and IPv6 literals. Any other
// name gives false, and no name is looked up.
bool serviceRegistryIsPrivateHost(std::string_view hostIn) {
  std::string host = frame::asciiLower(frame::trimSpace(hostIn));
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // inet_pton stores the address in network byte order, so a[0] is the first number of the
    // dotted form on every machine.
    const auto* a = reinterpret_cast<const unsigned char*>(&v4);
    if (a[0] == 127 || a[0] == 10) return true;
    // The mask keeps the high four bits, which covers 172.16 to 172.31: 20 & 0xF0 is 16, but 32 &
    // 0xF0 is 32.
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;
    if (a[0] == 192 && a[1] == 168) return true;
    // 169.254.x.x is the IPv4 link-local range.
    if (a[0] == 169 && a[1] == 254) return true;
    if (a[0] == 224 && a[1] == 0 && a[2] == 0) return true;
    return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    const unsigned char* b = v6.s6_addr;
    static constexpr unsigned char kZero[15] = {};
    if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // ::, ::1
    // fc00::/7, the unique local addresses: the mask drops the last bit, so both FC and FD match.
    if ((b[0] & 0xFE) == 0xFC) return true;
    // fe80::/10, link-local: the second byte may be anything from 80 to BF.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;
    if (b[0] == 0xFF && b[1] == 0x02) return true;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMapped, 12) == 0) {
      char text[INET_ADDRSTRLEN] = {0};
      if (::inet_ntop(AF_INET, b + 12, text, sizeof(text))) return serviceRegistryIsPrivateHost(text);
    }
    return false;
  }
  return false;
}

svcResult<std::string> serviceRegistryRequireDomain(const Json& value) {
  static const RE2 kDomain(R"(^[a-z0-9.-]+$)");
  std::string d = frame::asciiLower(serviceRegistryFieldText(value));
  if (d.starts_with("https://")) d.erase(0, 8);
  if (d.starts_with("http://")) d.erase(0, 7);
  d = d.substr(0, d.find('/'));
  // The pattern has no colon, so a domain with a port is refused rather than cut.
  if (d.empty() || d.size() > 253 || d.find("..") != std::string::npos || !RE2::FullMatch(d, kDomain) ||
      serviceRegistryIsPrivateHost(d))
    return fieldFail("AGENT_DOMAIN_INVALID", "domain is invalid");
  return d;
}

namespace {

// Percent-escapes what a URL path may not hold as is.
std::string svcEscapePath(std::string_view path) {
  // "%" is kept as it is, so an escape already in the path, such as "%20", is not escaped a second
  // time.
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/%";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      // High four bits first, then the low four: a space (0x20) becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

svcResult<std::string> serviceRegistryRequirePublicHTTPSURL(const Json& value, std::string_view field) {
  auto bad = [&] {
    return fieldFail("AGENT_DOMAIN_INVALID", std::string(field) + " must be a public HTTPS URL");
  };
  std::string text = serviceRegistryFieldText(value);
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto colon = text.find("://");
  if (colon == std::string::npos) return bad();
  std::string scheme = frame::asciiLower(text.substr(0, colon));
  if (scheme != "https") return bad();
  std::string rest = text.substr(colon + 3);
  // Query and fragment go before the path is looked for; otherwise the slash in "host?x=/y" would
  // be taken for the start of a path.
  auto cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest.erase(cut);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  // User info ends at the last "@". It must go before the port is split off, because it may hold a
  // colon itself.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host, port;
  // An IPv6 host stands in brackets, since its own colons would be mistaken for the port's. After
  // the closing bracket only ":" and a port may follow.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string::npos) return bad();
    host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad();
      port = after.substr(1);
    }
  } else {
    auto c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string::npos) port = authority.substr(c + 1);
  }
  for (char ch : port) {
    if (ch < '0' || ch > '9') return bad();
  }
  // The length is tested first, so stoi sees at most five digits and cannot overflow. An empty
  // port, as in "host:", passes, and its colon is dropped.
  if (port.size() > 5 || (!port.empty() && std::stoi(port) > 65535)) return bad();
  host = frame::asciiLower(host);
  if (host.empty() || serviceRegistryIsPrivateHost(host)) return bad();
  std::string out = "https://";
  // Only an IPv6 host still holds a colon here, and it gets its brackets back.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  // Slashes are stripped a second time because removing the query can leave new ones at the end,
  // as in "/a/?q=1".
  std::string escaped = svcEscapePath(path);
  while (!escaped.empty() && escaped.back() == '/') escaped.pop_back();
  return out + escaped;
}

// Keeps the order of first appearance and drops repeats, so ["b","a","b"] gives ["b","a"]. A
// single bad item refuses the whole list, while an empty array is a valid empty list.
svcResult<std::vector<std::string>> serviceRegistryNormalizeStringList(const Json& value,
                                                                       std::string_view field) {
  static const RE2 kItem(R"(^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$)");
  if (!value.is_array()) return fieldFail("SERVICE_ID_INVALID", std::string(field) + " must be an array");
  std::vector<std::string> out;
  for (const auto& item : value.as_array()) {
    std::string t = serviceRegistryFieldText(item);
    if (t.empty() || t.size() > 128 || !RE2::FullMatch(t, kItem))
      return fieldFail("SERVICE_ID_INVALID", std::string(field) + " contains invalid item");
    bool seen = false;
    for (const auto& o : out) seen = seen || o == t;
    if (!seen) out.push_back(std::move(t));
  }
  return out;
}

Json serviceRegistryStringListJSON(const std::vector<std::string>& items) {
  // Starting from an array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace meshd::services
