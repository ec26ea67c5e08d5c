#include "meshd/frame/peer_urls.h"

#include <optional>

#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "platform/crypto/digest.h"

namespace meshd::frame {

namespace {

// Which part of a URL a byte is escaped or validated for.
enum class Part { Host, Zone, Path, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool in(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// RFC 3986 rules as the common URL libraries apply them per part.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  // sub-delims, ":" of the port, "[]" of IPv6 literals, and "<>\"" which a
  // host may not escape
  if ((part == Part::Host || part == Part::Zone) && in("!$&'()*+,;=:[]<>\"", c)) return false;
  if (in("-_.~", c)) return false;
  if (in("$&+,/:;=?@", c)) {
    switch (part) {
      case Part::Path:
        return c == '?';
      case Part::UserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Part::QueryComponent:
        return true;
      case Part::Fragment:
        return false;
      default:
        break;
    }
  }
  if (part == Part::Fragment && in("!()*", c)) return false;
  return true;
}

std::string escape(std::string_view s, Part part) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && part == Part::QueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, part)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Decodes %XX escapes after checking them; hosts may escape only non-ASCII
// bytes (and "%25" in a zone) and may not hold bytes that need escaping.
std::optional<std::string> unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
          !isHex(static_cast<unsigned char>(s[i + 2]))) {
        return std::nullopt;
      }
      bool percent25 = s.substr(i, 3) == "%25";
      if (part == Part::Host && unhex(static_cast<unsigned char>(s[i + 1])) < 8 && !percent25) {
        return std::nullopt;
      }
      if (part == Part::Zone) {
        auto v = static_cast<unsigned char>(unhex(static_cast<unsigned char>(s[i + 1])) << 4 |
                                            unhex(static_cast<unsigned char>(s[i + 2])));
        if (!percent25 && v != ' ' && shouldEscape(v, Part::Host)) return std::nullopt;
      }
      i += 3;
      continue;
    }
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && shouldEscape(c, part)) return std::nullopt;
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(unhex(static_cast<unsigned char>(s[i + 1])) << 4 |
                                      unhex(static_cast<unsigned char>(s[i + 2]))));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ":digits" or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Part::Host);
      auto h2 = unescape(host.substr(zone, close - zone), Part::Zone);
      auto h3 = unescape(host.substr(close), Part::Host);
      if (!h1 || !h2 || !h3) return std::nullopt;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Part::Host);
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!isAlnum(c) && !in("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

// A raw path that is already a valid escaped form is kept as written.
bool validEncodedPath(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!in("!$&'()*+,;=:@[]%", c) && shouldEscape(c, Part::Path)) return false;
  }
  return true;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string queryEscape(std::string_view s) {
  return escape(s, Part::QueryComponent);
}
std::string hostEscape(std::string_view s) {
  return escape(s, Part::Host);
}

std::string normalizeRelayBaseURL(std::string_view raw) {
  std::string_view trimmed = trimSpace(raw);
  if (trimmed.empty()) return {};
  std::string text(trimmed);
  if (text.find("://") == std::string::npos) text.insert(0, "https://");
  std::string_view rest = text;

  // The fragment is dropped, but a malformed escape in it makes the URL unusable.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!unescape(rest.substr(hash + 1), Part::Fragment)) return {};
    rest = rest.substr(0, hash);
  }
  for (char ch : rest) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return {};
  }

  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':' && i > 0) colon = i;
    break;
  }
  if (colon == std::string_view::npos) return {};
  std::string scheme = asciiLower(rest.substr(0, colon));
  if (scheme != "http" && scheme != "https") return {};
  rest = rest.substr(colon + 1);

  // Query: a lone trailing "?" or everything from the first "?".
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (rest.substr(0, 2) != "//") return {};  // no authority, so no host
  rest = rest.substr(2);
  std::string_view authority = rest;
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }

  std::string userinfo;
  bool hasUser = false;
  std::string_view hostPart = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    hostPart = authority.substr(at + 1);
    if (!validUserinfo(info)) return {};
    hasUser = true;
    size_t sep = info.find(':');
    auto user = unescape(info.substr(0, sep), Part::UserPassword);
    if (!user) return {};
    userinfo = escape(*user, Part::UserPassword);
    if (sep != std::string_view::npos) {
      auto pass = unescape(info.substr(sep + 1), Part::UserPassword);
      if (!pass) return {};
      userinfo += ":" + escape(*pass, Part::UserPassword);
    }
  }
  auto host = parseHost(hostPart);
  if (!host || host->empty()) return {};

  auto decodedPath = unescape(path, Part::Path);
  if (!decodedPath) return {};
  std::string escapedPath = validEncodedPath(path) ? std::string(path) : escape(*decodedPath, Part::Path);
  std::string_view bare = trimTrailingSlashes(escapedPath);
  if (bare.empty() || equalFoldAscii(bare, "/peer") || equalFoldAscii(bare, "/peer/ping")) escapedPath = "/";

  std::string out = scheme + "://";
  if (hasUser) out += userinfo + "@";
  out += hostEscape(*host);
  out += escapedPath;
  std::string result(trimTrailingSlashes(out));
  result.push_back('/');
  return result;
}

std::string configuredRelayBaseURL() {
  for (const char* key : {"RELAY_PUBLIC_URL", "APP_URL", "LOCAL_URL"}) {
    auto value = lookupEnv(key);
    if (!value) continue;
    std::string url = normalizeRelayBaseURL(*value);
    if (!url.empty()) return url;
  }
  return {};
}

std::string firstForwardedHeader(const platform::http::Request& req, std::string_view name) {
  std::string value = req.header(name);
  std::string_view v = trimSpace(value);
  if (size_t comma = v.find(','); comma != std::string_view::npos) v = trimSpace(v.substr(0, comma));
  return std::string(v);
}

namespace {

// The host the client addressed: that of an absolute-form target, else the Host header.
std::string requestHost(const platform::http::Request& req) {
  std::string_view target = req.target;
  if (size_t sep = target.find("://");
      sep != std::string_view::npos && target.substr(0, sep).find('/') == std::string_view::npos) {
    std::string_view rest = target.substr(sep + 3);
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
  }
  return req.header("Host");
}

}  // namespace

std::string requestRelayBaseURL(const platform::http::Request& req) {
  std::string host = firstForwardedHeader(req, "X-Forwarded-Host");
  if (host.empty()) host = std::string(trimSpace(requestHost(req)));
  if (host.empty()) return {};
  std::string scheme = firstForwardedHeader(req, "X-Forwarded-Proto");
  if (scheme != "http" && scheme != "https") scheme = "http";
  return normalizeRelayBaseURL(scheme + "://" + host);
}

std::string requestDirectBaseURL(const platform::http::Request& req) {
  std::string host(trimSpace(requestHost(req)));
  if (host.empty()) return {};
  return normalizeRelayBaseURL("http://" + host);
}

std::string stableRelayPeerID(std::string_view baseURL) {
  auto digest = platform::crypto::sha256(normalizeRelayBaseURL(baseURL));
  return platform::crypto::hexEncode(platform::crypto::ByteView(digest.data(), 16));
}

bool relayPeerSignaturesEnforced() {
  auto enforce = lookupEnv("RELAY_PEER_SIGNATURE_ENFORCE");
  return !(enforce && trimSpace(*enforce) == "0");
}

RelayPeer relayPeerID(const platform::http::Request& req, const RelayPeerProof& proof) {
  std::string claimed;
  for (const char* name : {"X-Orvek-Peer-Id", "X-Relay-Peer-Id", "X-Peer-Id"}) {
    std::string value = req.header(name);
    if (!trimSpace(value).empty()) {
      claimed = std::move(value);
      break;
    }
  }
  if (!relayPeerSignaturesEnforced()) {
    if (claimed.empty()) return {"unsigned-peer", true};
    return {std::move(claimed), true};
  }
  if (claimed.empty() || !proof || !proof(req, claimed)) return {};
  return {std::move(claimed), true};
}

}  // namespace meshd::frame
