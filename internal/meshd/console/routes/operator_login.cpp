/*
 * Checks the operator's password or token and carries the resulting session in a signed cookie,
 * with no session table on the server. A login needs a configured credential, reserves a throttle
 * attempt, compares the candidate and only then issues the cookie. Later requests recompute the
 * signature with a key derived from the node's random session key and the credential in force. The
 * console State caches keys and verdicts and holds the fallback throttle counts, with a mutex for
 * each group; the settings and login_attempts tables hold what outlives the process.
 */
#include "meshd/console/routes/operator_login.h"

#include <crypt.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "meshd/console/admin_writer.h"
#include "meshd/console/state.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env.h"
#include "meshd/frame/payload.h"
#include "meshd/frame/private_file.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "platform/crypto/digest.h"

namespace meshd::console {

namespace http = platform::http;
using platform::ErrorCode;

namespace {

constexpr std::string_view kSessionKeyRow = "admin_session_key";
constexpr std::string_view kPasswordRow = "admin_password";
// Five attempts from one address are admitted and the sixth is refused, as long as no gap between
// them exceeds the window. The database and the in-memory count share this limit.
constexpr int kThrottleLimit = 5;

// Lengths must match first; after that each byte is visited and the differences are gathered with
// OR, so the time taken does not depend on where the first difference lies.
bool loginConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

// The value earlier installations used as the console's password; a stored
// hash of it counts as no password at all.
std::string loginLegacyDefault() {
  return frame::envString("RELAY_ADMIN_LEGACY_DEFAULT_PASSWORD", "admin");
}

std::string loginTrimmed(std::string_view s) {
  return std::string(frame::trimSpace(s));
}

// Which credential is in force, by kind and text, never shown: its digest
// enters the signing key, so any change of it ends every session.
struct loginCredential {
  // Views one of the literals "token", "default" or "hash", so it stays valid when the struct is
  // copied or moved.
  std::string_view kind;  // empty: not configured
  std::string text;
};

// The operator token's credential, which needs no database; none when no token
// of at least 16 bytes is set.
std::optional<loginCredential> loginTokenCredential() {
  std::string token = adminOperatorToken();
  if (token.size() < 16) return std::nullopt;
  return loginCredential{"token", std::move(token)};
}

// The order of precedence is operator token, stored hash, default password. An empty kind is a
// valid answer that means nothing is configured, while an error means the stored hash could not be
// read.
platform::Result<loginCredential> loginCurrentCredential(frame::App& app, const platform::Context& ctx) {
  if (auto token = loginTokenCredential()) return std::move(*token);
  // A failed read is passed on and not taken for a missing row, which would put the default
  // password in force during a database outage.
  auto hash = adminStoredPasswordHash(app, ctx);
  if (!hash) return std::unexpected(std::move(hash.error()));
  if (hash->empty()) {
    std::string def = adminDefaultPassword();
    if (def.empty()) return loginCredential{};
    return loginCredential{"default", std::move(def)};
  }
  // This ends without trying the default password: a stored hash of the legacy value leaves the
  // console unconfigured, even when a default is set.
  if (adminStoredPasswordIsLegacyDefault(app, *hash)) return loginCredential{};
  return loginCredential{"hash", std::move(*hash)};
}

// 32 random bytes become 64 hex characters, the length that loginSessionKey requires of a stored
// key.
platform::Result<std::string> loginFreshKeyHex() {
  auto bytes = platform::crypto::randomBytes(32);
  if (!bytes) return std::unexpected(std::move(bytes.error()).wrap("session key"));
  return platform::crypto::hexEncode(*bytes);
}

// The node's random session key: its own settings row (made once, the first
// writer wins), or a key of this process without a database.
platform::Result<std::string> loginSessionKey(frame::App& app, const platform::Context& ctx) {
  State* st = app.console.get();
  if (st) {
    // The lock covers only this look at the cached key and is released before the database is
    // used, so several first callers may run the steps below together. The insert and the last
    // block make them agree on one key.
    std::lock_guard lock(st->sessionKeyMu);
    if (!st->sessionKey.empty()) return st->sessionKey;
  }
  std::string key;
  if (auto* pool = app.hotPool()) {
    auto conn = pool->acquire(ctx);
    if (!conn) return std::unexpected(std::move(conn.error()).wrap("session key"));
    auto read = [&]() -> platform::Result<std::string> {
      auto rows =
          conn->query(ctx, "SELECT value FROM settings WHERE key = $1", {std::string(kSessionKeyRow)});
      if (!rows) return std::unexpected(std::move(rows.error()).wrap("session key"));
      if (rows->size() == 0) return std::string();
      auto v = (*rows)[0].get<std::optional<std::string>>(0);
      // A NULL value reads as empty, which the length test below treats as a missing key.
      return v && *v ? loginTrimmed(**v) : std::string();
    };
    auto got = read();
    if (!got) return got;
    // Anything shorter than the 64 characters of a generated key is replaced, including an empty
    // row.
    if (got->size() < 64) {
      auto fresh = loginFreshKeyHex();
      if (!fresh) return fresh;
      // The WHERE clause lets the update touch only a row that is still too short. If another node
      // stored a full key in the meantime, the statement changes nothing and that key stays.
      auto ins =
          conn->exec(ctx,
                     "INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE"
                     " SET value = EXCLUDED.value WHERE length(btrim(COALESCE(settings.value, ''))) < 64",
                     {std::string(kSessionKeyRow), *fresh});
      if (!ins) return std::unexpected(std::move(ins.error()).wrap("session key"));
      // Reads the row again instead of using the fresh key, because another writer may have won.
      // Returning our own key here would sign sessions that the other nodes reject.
      got = read();
      if (!got) return got;
      if (got->size() < 64) return platform::fail(ErrorCode::Database, "session key: not stored");
    }
    key = std::move(*got);
  } else {
    auto fresh = loginFreshKeyHex();
    if (!fresh) return fresh;
    key = std::move(*fresh);
  }
  if (st) {
    std::lock_guard lock(st->sessionKeyMu);
    // The first thread to arrive sets the cached key and later ones return it, which matters
    // without a database, where each thread has made a different random key.
    if (st->sessionKey.empty()) st->sessionKey = key;
    return st->sessionKey;
  }
  return key;
}

// The key that signs sessions: the node's session key bound to the credential
// in force. A pure function of the two, so the last one derived is kept.
std::string loginSigningKey(State* st, std::string_view sessionKey, const loginCredential& cred) {
  if (st) {
    std::lock_guard lock(st->sessionKeyMu);
    // All three inputs are compared, so a new session key, a different kind or a changed text
    // misses the memo and derives the key again.
    const adminSigningMemo& m = st->signing;
    if (!m.signingKey.empty() && m.sessionKey == sessionKey && m.kind == cred.kind && m.text == cred.text)
      return m.signingKey;
  }
  // The kind is part of the signed text, so the same characters used as a token and as a default
  // password give different keys. Changing this format or the label below invalidates each session
  // already issued.
  const std::string version = std::string(cred.kind) + ":" + platform::crypto::sha256Hex(cred.text);
  const auto mac = platform::crypto::hmacSha256(sessionKey, "orvek-console-session|" + version);
  std::string key = platform::crypto::hexEncode(platform::crypto::ByteView(mac.data(), mac.size()));
  if (st) {
    std::lock_guard lock(st->sessionKeyMu);
    // There is one entry, replaced as a whole under the lock, so a reader cannot pair an old key
    // with new inputs.
    st->signing = adminSigningMemo{std::string(sessionKey), std::string(cred.kind), cred.text, key};
  }
  return key;
}

std::string loginBase64URL(std::string_view bytes) {
  return frame::encodeBase64URLRaw(bytes);
}

// The names come from fixed English tables, so the process locale has no effect. For 0 the result
// is "Thu, 01 Jan 1970 00:00:00 GMT", the date adminClearSession uses.
std::string loginHTTPDate(int64_t unix) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  const sys_seconds tp{seconds(unix)};
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  const weekday wd{day};
  // c_encoding counts from Sunday as 0, which is the order of kDays, while months count from 1 and
  // need the subtraction.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

// The value goes in unescaped, so it must not contain a semicolon or a space. Callers pass
// base64url text with one dot, or nothing. HttpOnly keeps page scripts from reading the cookie,
// and SameSite=Strict keeps browsers from sending it with cross-site requests.
std::string loginCookie(std::string_view value, int64_t expires, int64_t maxAge, bool secure) {
  std::string c(kAdminCookieName);
  c += '=';
  c += value;
  c += "; Path=/; Expires=";
  // RFC 1123 date in GMT.
  c += loginHTTPDate(expires);
  c += "; Max-Age=" + std::to_string(maxAge);
  c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Strict";
  return c;
}

// Returns the first cookie of the right name across all Cookie headers. An empty value is still
// returned as present, and loginVerifyCookie rejects it for lack of a dot.
std::optional<std::string> loginRequestCookie(const http::Request& req) {
  for (const auto& header : req.headers.values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = frame::trimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Splits at the first equals sign only, so later ones stay in the value.
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (frame::trimSpace(part.substr(0, eq)) != kAdminCookieName) continue;
      std::string_view v = frame::trimSpace(part.substr(eq + 1));
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// Loopback and the host web server's socket, or the configured list.
bool loginTrustedProxy(std::string_view ip, bool localSocket) {
  auto list = frame::envCSV("RELAY_ADMIN_TRUSTED_PROXIES");
  // A configured list replaces this default entirely: once it is set, loopback and the local
  // socket count only if "loopback" and "unix" are in it.
  if (list.empty()) return localSocket || http::is_loopback_ip(ip);
  for (const auto& t : list) {
    if (t == "unix" && localSocket) return true;
    if (t == "loopback" && !localSocket && http::is_loopback_ip(ip)) return true;
    // Other entries are compared as exact text, so an address range or another spelling of the
    // same address does not match.
    if (!localSocket && t == ip) return true;
  }
  return false;
}

// An address of a forwarding header: brackets and a port taken off.
std::string loginForwardedAddress(std::string_view s) {
  s = frame::trimSpace(s);
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close != std::string_view::npos) return std::string(s.substr(1, close - 1));
  }
  // Exactly one colon means a host with a port, so "host:8080" becomes "host". An IPv6 address
  // without brackets has several colons and is kept whole.
  if (std::count(s.begin(), s.end(), ':') == 1) s = s.substr(0, s.find(':'));
  return std::string(s);
}

int64_t throttleWindowSecondsOr(int64_t def) {
  return frame::envPositiveInt("RELAY_ADMIN_THROTTLE_WINDOW_SECONDS", def);
}

// The session of a cookie value under the key; nothing when it is none.
std::optional<adminSession> loginVerifyCookie(std::string_view cookie, std::string_view key) {
  auto dot = cookie.find('.');
  // Both sides of the dot must be non-empty. The base64url alphabet has no dot, so the first one
  // is the separator.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= cookie.size()) return std::nullopt;
  auto raw = frame::decodeBase64URLRaw(cookie.substr(0, dot));
  if (!raw) return std::nullopt;
  const std::string payload(raw->begin(), raw->end());
  // The signature is checked before any field is read, so the parsing below only sees payloads
  // signed with this key. It covers the decoded payload, as in adminIssueSession.
  if (!loginConstantTimeEqual(adminSignSession(key, payload), cookie.substr(dot + 1))) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = payload;
  while (true) {
    auto bar = rest.find('|');
    parts.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest = rest.substr(bar + 1);
  }
  // The payload is "v1|expiry|csrf". The base64url token cannot contain a bar, so a payload from
  // adminIssueSession splits into exactly three parts.
  if (parts.size() != 3 || parts[0] != "v1") return std::nullopt;
  auto expires = frame::parseDecimalInt64(parts[1]);
  // The expiry second itself is already too late: a session with expiry 1700028800 is last
  // accepted at 1700028799.
  if (!expires || frame::unixNow() >= *expires) return std::nullopt;
  if (parts[2].size() < 16) return std::nullopt;
  return adminSession{std::string(parts[2]), *expires};
}

// Counts an attempt in this process and returns an empty string when it is admitted, or the
// refusal text. Look-up, count and eviction happen under one lock, so parallel attempts cannot
// slip past the limit.
std::string throttleMemoryReserve(frame::App& app, const std::string& ip) {
  State* st = app.console.get();
  if (!st) return {};
  const auto window = std::chrono::seconds(adminThrottleWindowSeconds());
  std::lock_guard lock(st->throttleMu);
  const auto now = st->throttleNow();
  auto it = st->throttle.find(ip);
  // An entry older than the window is dropped, and the address starts again at one attempt.
  if (it != st->throttle.end() && now - it->second.LastAt > window) {
    st->throttle.erase(it);
    it = st->throttle.end();
  }
  if (it != st->throttle.end()) {
    // A refused attempt does not move LastAt, so the wait runs from the last admitted one. With a
    // 900 second window and a fifth attempt at second 1000, the address is admitted again once
    // second 1900 has passed.
    if (it->second.Attempts >= kThrottleLimit) return std::string(kThrottleMessage);
    it->second.Attempts += 1;
    it->second.LastAt = now;
    return {};
  }
  // A new address at a full table first clears out expired entries. If that frees nothing, the
  // entry with the oldest attempt makes room, so the map never grows past its limit.
  if (st->throttle.size() >= kThrottleMemoryMaxEntries) {
    std::erase_if(st->throttle, [&](const auto& kv) { return now - kv.second.LastAt > window; });
    if (st->throttle.size() >= kThrottleMemoryMaxEntries) {
      auto oldest =
          std::min_element(st->throttle.begin(), st->throttle.end(),
                           [](const auto& a, const auto& b) { return a.second.LastAt < b.second.LastAt; });
      st->throttle.erase(oldest);
    }
  }
  st->throttle.emplace(ip, adminThrottleEntry{1, now});
  return {};
}

}  // namespace

// The environment variable wins over the file, and an unreadable file counts as no token. The
// file's text is trimmed so that a trailing newline does not become part of the token. The length
// rule of 16 bytes is left to the callers.
std::string adminOperatorToken() {
  std::string token = frame::envString("RELAY_ADMIN_TOKEN", "");
  if (!token.empty()) return token;
  const std::string file = frame::envString("RELAY_ADMIN_TOKEN_FILE", "");
  if (file.empty()) return {};
  auto text = frame::readFileText(file);
  if (!text) return {};
  return loginTrimmed(*text);
}

std::string adminDefaultPassword() {
  return frame::envString("ADMIN_DEFAULT_PASSWORD", "");
}

// The default of 28800 seconds is eight hours.
int64_t adminSessionTTLSeconds() {
  return frame::envPositiveInt("RELAY_ADMIN_SESSION_TTL_SECONDS", 28800);
}

// The default is 15 minutes. The same figure goes into the Retry-After header of a refused login.
int64_t adminThrottleWindowSeconds() {
  return throttleWindowSecondsOr(900);
}

// Makes a bcrypt hash at cost 10 with a fresh random salt, so hashing the same password twice
// gives different texts. Cost and salt are part of the result, which is all adminBcryptMatches
// needs.
platform::Result<std::string> adminBcryptHash(std::string_view password) {
  auto salt = platform::crypto::randomBytes(16);
  if (!salt) return std::unexpected(std::move(salt.error()).wrap("password hash"));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 10, reinterpret_cast<const char*>(salt->data()),
                        static_cast<int>(salt->size()), setting, sizeof setting))
    return platform::fail(ErrorCode::Internal, "password hash: no salt");
  // crypt_r expects its work area zeroed before the first use, which the braces do.
  crypt_data data{};
  const std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting, &data);
  // The crypt library may report failure with a text that starts with an asterisk instead of a
  // null pointer, so both are tested. Without this the failure text could be stored as a hash.
  if (!out || out[0] == '*') return platform::fail(ErrorCode::Internal, "password hash failed");
  return std::string(out);
}

// Hashes the candidate with the stored hash as the setting, which supplies the same cost and salt,
// and compares the two results. Texts without the "$2" prefix are refused, so no other crypt
// scheme is accepted.
bool adminBcryptMatches(std::string_view password, std::string_view hash) {
  if (hash.empty() || !hash.starts_with("$2")) return false;
  crypt_data data{};
  const std::string pw(password);
  const std::string h(hash);
  const char* out = crypt_r(pw.c_str(), h.c_str(), &data);
  if (!out || out[0] == '*') return false;
  return loginConstantTimeEqual(out, h);
}

// Returns an empty string for no database, no row or a NULL value, all of which mean that no
// password is stored. Failures are returned as errors, and callers rely on the difference to
// decide whether the default password applies.
platform::Result<std::string> adminStoredPasswordHash(frame::App& app, const platform::Context& ctx) {
  auto* pool = app.hotPool();
  if (!pool) return std::string();
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("operator password lookup"));
  auto rows = conn->query(ctx, "SELECT value FROM settings WHERE key = $1", {std::string(kPasswordRow)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("operator password lookup"));
  if (rows->size() == 0) return std::string();
  auto v = (*rows)[0].get<std::optional<std::string>>(0);
  if (!v) return std::unexpected(std::move(v.error()).wrap("operator password lookup"));
  return *v ? loginTrimmed(**v) : std::string();
}

// Answers by a bcrypt check, which is slow by design, so the verdict is remembered for each pair
// of legacy value and hash. This runs on session checks as well as logins.
bool adminStoredPasswordIsLegacyDefault(frame::App& app, std::string_view hash) {
  if (frame::trimSpace(hash).empty()) return false;
  const std::string legacy = loginLegacyDefault();
  if (legacy.empty()) return false;
  std::string key = legacy;
  // The zero byte separates the two parts, so "ab" with "c" and "a" with "bc" give different keys.
  key += '\0';
  key += hash;
  State* st = app.console.get();
  if (st) {
    std::lock_guard lock(st->verdictMu);
    if (auto it = st->legacyVerdicts.find(key); it != st->legacyVerdicts.end()) return it->second;
  }
  // Runs outside the lock so that other threads do not wait for bcrypt. Two threads may both
  // compute the verdict, but they get the same answer.
  const bool verdict = adminBcryptMatches(legacy, hash);
  if (st) {
    std::lock_guard lock(st->verdictMu);
    // Emptying the whole map bounds it simply; a dropped verdict costs one more bcrypt run.
    if (st->legacyVerdicts.size() >= kBcryptVerdictMaxEntries) st->legacyVerdicts.clear();
    st->legacyVerdicts[key] = verdict;
  }
  return verdict;
}

// Inserts or overwrites the stored hash. Without a database it reports success and stores nothing.
platform::Status adminStorePasswordHash(frame::App& app, const platform::Context& ctx,
                                        std::string_view hash) {
  auto* pool = app.hotPool();
  if (!pool) return {};
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("operator password store"));
  auto r = conn->exec(ctx,
                      "INSERT INTO settings (key, value) VALUES ($1, $2)"
                      " ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                      {std::string(kPasswordRow), std::string(hash)});
  if (!r) return std::unexpected(std::move(r.error()).wrap("operator password store"));
  return {};
}

// Returns the signing key, an empty string when no credential is configured, or an error when a
// lookup fails. Callers must test for both, since an empty key must never be used for signing.
platform::Result<std::string> adminSessionSecret(frame::App& app, const platform::Context& ctx) {
  auto cred = loginCurrentCredential(app, ctx);
  if (!cred) return std::unexpected(std::move(cred.error()));
  if (cred->kind.empty()) return std::string();
  auto key = loginSessionKey(app, ctx);
  if (!key) return std::unexpected(std::move(key.error()));
  return loginSigningKey(app.console.get(), *key, *cred);
}

// Gives the signing key without any database access, which is possible only with an operator token
// in force and a session key already cached. Nothing returned means that the caller needs
// adminSessionSecret, not that the console is unconfigured.
std::optional<std::string> adminSessionSecretAtHand(frame::App& app) {
  auto cred = loginTokenCredential();
  State* st = app.console.get();
  if (!cred || !st) return std::nullopt;
  std::string key;
  {
    std::lock_guard lock(st->sessionKeyMu);
    key = st->sessionKey;
  }
  if (key.empty()) return std::nullopt;
  return loginSigningKey(st, key, *cred);
}

platform::Result<bool> adminPasswordMatches(frame::App& app, const platform::Context& ctx,
                                            std::string_view candidateIn) {
  const std::string candidate = loginTrimmed(candidateIn);
  if (candidate.empty()) return false;
  const std::string token = adminOperatorToken();
  // The token is tried before any database access, so it keeps working during an outage. The
  // minimum length is the one in loginTokenCredential, and a shorter token is ignored in both
  // places.
  if (token.size() >= 16 && loginConstantTimeEqual(token, candidate)) return true;
  auto hash = adminStoredPasswordHash(app, ctx);
  if (!hash) return std::unexpected(std::move(hash.error()));
  if (hash->empty()) {
    const std::string def = adminDefaultPassword();
    if (def.empty() || !loginConstantTimeEqual(def, candidate)) return false;
    // The first login with the default password stores its hash. From then on the row decides, and
    // a later change of the default has no effect.
    if (app.hotPool()) {
      auto made = adminBcryptHash(def);
      if (!made) return std::unexpected(std::move(made.error()));
      if (auto st = adminStorePasswordHash(app, ctx, *made); !st)
        return std::unexpected(std::move(st.error()));
    }
    return true;
  }
  const std::string legacy = loginLegacyDefault();
  // The cheap text comparison comes first, so the legacy check and its possible bcrypt run are
  // reached only when the candidate is the legacy value itself.
  if (!legacy.empty() && loginConstantTimeEqual(candidate, legacy) &&
      adminStoredPasswordIsLegacyDefault(app, *hash))
    return false;
  return adminBcryptMatches(candidate, *hash);
}

std::string adminClientIP(const http::Request& req) {
  const std::string peer = req.remote.local_socket ? std::string("unix") : req.remote.ip;
  // Forwarding headers are read only when the direct peer is a trusted proxy; otherwise a client
  // could name any address and get a fresh throttle count for each.
  if (!loginTrustedProxy(req.remote.ip, req.remote.local_socket)) return peer.empty() ? "unknown" : peer;
  // From the right: the first hop our own proxies did not add.
  std::vector<std::string> hops;
  // Several headers are joined in the order they arrived and empty hops are dropped, so the list
  // runs from the farthest hop to the nearest.
  for (const auto& header : req.headers.values("X-Forwarded-For")) {
    std::string_view rest = header;
    while (true) {
      auto comma = rest.find(',');
      std::string hop = loginForwardedAddress(rest.substr(0, comma));
      if (!hop.empty()) hops.push_back(std::move(hop));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  // For "client, proxyA, proxyB" with both proxies trusted, the walk skips proxyB and proxyA and
  // returns client. Text a client put further left is not reached.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!loginTrustedProxy(*it, false)) return *it;
  }
  if (hops.empty()) {
    std::string real = loginForwardedAddress(req.header("X-Real-IP"));
    if (!real.empty()) return real;
  }
  // All hops are trusted here, so the leftmost one, the farthest from this server, is taken as the
  // origin.
  if (!hops.empty()) return hops.front();
  return peer.empty() ? "unknown" : peer;
}

// Counts the attempt and decides on it in one step, before the password is compared, so parallel
// guesses cannot all pass on the same old count. An empty result means admitted; any other is the
// refusal text.
std::string adminThrottleReserve(frame::App& app, const platform::Context& ctx, const std::string& ip) {
  const int64_t window = adminThrottleWindowSeconds();
  if (auto* pool = app.hotPool()) {
    auto conn = pool->acquire(ctx);
    if (conn) {
      // Rows whose window has passed carry nothing; dropping them bounds the table.
      (void)conn->exec(ctx,
                       "DELETE FROM login_attempts WHERE last_at < now() - make_interval(secs => $1::bigint)",
                       {window});
      // A single statement inserts, restarts or raises the count, so the database serialises
      // rivals on the row. At 4 attempts it returns 5 and admits; at 5 within the window the WHERE
      // clause blocks the update, no row comes back and the attempt is refused. The refused
      // attempt leaves last_at alone.
      auto rows =
          conn->query(ctx,
                      "INSERT INTO login_attempts AS a (ip_address, attempts, last_at) VALUES ($1, 1, now())"
                      " ON CONFLICT (ip_address) DO UPDATE SET"
                      "  attempts = CASE WHEN a.last_at < now() - make_interval(secs => $2::bigint) THEN 1"
                      "                  ELSE a.attempts + 1 END,"
                      "  last_at = now()"
                      " WHERE a.last_at < now() - make_interval(secs => $2::bigint) OR a.attempts < $3::int"
                      " RETURNING attempts",
                      {ip, window, static_cast<int64_t>(kThrottleLimit)});
      if (rows) return rows->size() == 0 ? std::string(kThrottleMessage) : std::string();
    }
  }
  // Reached without a database and also when the connection or the statement fails, so an outage
  // moves the count into memory instead of lifting the limit.
  return throttleMemoryReserve(app, ip);
}

// Clears both places, because the attempts may have been counted in memory while the database was
// away.
void adminClearFailures(frame::App& app, const platform::Context& ctx, const std::string& ip) {
  if (auto* pool = app.hotPool()) {
    if (auto conn = pool->acquire(ctx)) {
      (void)conn->exec(ctx, "DELETE FROM login_attempts WHERE ip_address = $1", {ip});
    }
  }
  if (State* st = app.console.get()) {
    std::lock_guard lock(st->throttleMu);
    st->throttle.erase(ip);
  }
}

bool adminCookieSecure(const http::Request& req) {
  const std::string v = frame::asciiLower(frame::envString("RELAY_ADMIN_COOKIE_SECURE", ""));
  // Any non-empty setting other than these four words turns Secure on. Without a setting the
  // forwarded protocol decides.
  if (!v.empty()) return !(v == "0" || v == "false" || v == "no" || v == "off");
  return frame::asciiLower(frame::trimSpace(req.header("X-Forwarded-Proto"))) == "https";
}

// 24 random bytes become 32 base64url characters, above the minimum of 16 that loginVerifyCookie
// demands, with no bar that would break the payload's fields.
platform::Result<std::string> adminNewCSRF() {
  auto bytes = platform::crypto::randomBytes(24);
  if (!bytes) return std::unexpected(std::move(bytes.error()).wrap("csrf token"));
  return frame::encodeBase64URLRaw(*bytes);
}

// Issuing and verifying both go through here, so the two cannot drift apart. The 32 byte MAC
// becomes 43 characters without padding.
std::string adminSignSession(std::string_view key, std::string_view payload) {
  const auto mac = platform::crypto::hmacSha256(key, payload);
  return frame::encodeBase64URLRaw(std::span<const std::uint8_t>(mac.data(), mac.size()));
}

// Adds the cookie header, so it must run before the response is written. At time 1700000000 with
// the default lifetime the payload starts with "v1|1700028800|".
platform::Result<adminSession> adminIssueSession(http::ResponseWriter& w, const http::Request& req,
                                                 std::string_view key) {
  auto csrf = adminNewCSRF();
  if (!csrf) return std::unexpected(std::move(csrf.error()));
  const int64_t now = frame::unixNow();
  const int64_t ttl = adminSessionTTLSeconds();
  // The same expiry goes into the signed payload and the cookie's attributes. The browser acts on
  // the attributes, while the server trusts only the signed copy.
  const int64_t expires = now + ttl;
  const std::string payload = "v1|" + std::to_string(expires) + "|" + *csrf;
  const std::string value = loginBase64URL(payload) + "." + adminSignSession(key, payload);
  w.headers().add("Set-Cookie", loginCookie(value, expires, ttl, adminCookieSecure(req)));
  return adminSession{*csrf, expires};
}

void adminClearSession(http::ResponseWriter& w, const http::Request& req) {
  // An empty value with Max-Age 0 and a date in 1970 makes the browser delete the cookie. Name and
  // path must equal those of the issued one, which sharing loginCookie ensures.
  w.headers().add("Set-Cookie", loginCookie("", 0, 0, adminCookieSecure(req)));
}

// Verifies from scratch on each call. The overload below takes the app and remembers cookies that
// have passed.
std::optional<adminSession> adminVerifySessionWithKey(const http::Request& req, std::string_view key) {
  if (key.empty()) return std::nullopt;
  auto cookie = loginRequestCookie(req);
  if (!cookie) return std::nullopt;
  return loginVerifyCookie(*cookie, key);
}

std::optional<adminSession> adminVerifySessionWithKey(frame::App& app, const http::Request& req,
                                                      std::string_view key) {
  if (key.empty()) return std::nullopt;
  auto cookie = loginRequestCookie(req);
  if (!cookie) return std::nullopt;
  State* st = app.console.get();
  if (!st) return loginVerifyCookie(*cookie, key);
  std::optional<adminSession> seen;
  {
    std::lock_guard lock(st->sessionVerdictMu);
    for (const auto& v : st->sessionVerdicts) {
      // The signing key is part of the match, so a verdict reached under an earlier credential is
      // not found once the key has changed.
      if (v.signingKey == key && loginConstantTimeEqual(v.cookie, *cookie)) {
        seen = v.session;
        break;
      }
    }
  }
  if (seen) {
    // The signature was checked under this key; the expiry is checked every time.
    if (frame::unixNow() >= seen->ExpiresAt) return std::nullopt;
    return seen;
  }
  auto session = loginVerifyCookie(*cookie, key);
  // Only valid sessions are remembered, so requests with made-up cookies cannot push real ones out
  // of the list.
  if (session) {
    std::lock_guard lock(st->sessionVerdictMu);
    // Clearing at the limit keeps the linear search above short. A session that is dropped passes
    // through the full check again on its next request.
    if (st->sessionVerdicts.size() >= kSessionVerdictMaxEntries) st->sessionVerdicts.clear();
    st->sessionVerdicts.push_back(adminSessionVerdict{std::string(key), std::move(*cookie), *session});
  }
  return session;
}

// A failed lookup and a missing credential both end in no session, so an outage denies access.
std::optional<adminSession> adminVerifySession(frame::App& app, const platform::Context& ctx,
                                               const http::Request& req) {
  auto key = adminSessionSecret(app, ctx);
  if (!key || key->empty()) return std::nullopt;
  return adminVerifySessionWithKey(app, req, *key);
}

// Methods that only read need no token. For others the first header is preferred and the second is
// used when that is empty. An empty token is refused even if the expected one is empty too.
bool adminCSRFValid(const http::Request& req, std::string_view expected) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return true;
  std::string presented = loginTrimmed(req.header("X-Orvek-Admin-CSRF"));
  if (presented.empty()) presented = loginTrimmed(req.header("X-CSRF-Token"));
  return !presented.empty() && loginConstantTimeEqual(presented, expected);
}

namespace {

// "password", else "token": a text or a number's text; anything else is absent.
std::string loginCandidate(const Json& body) {
  auto pick = [&](std::string_view key) -> std::string {
    const Json& v = frame::member(body, key);
    if (v.is_string() || v.is_number()) return frame::relayString(v);
    return {};
  };
  std::string c = pick("password");
  if (c.empty()) c = pick("token");
  return c;
}

// The random source failed: no session can be made, and none is faked from the clock.
bool loginRandomFailed(const platform::Error& e) {
  // Recognised by its message, so rewording that text where the error is raised would change the
  // 503 answers below to 403.
  return e.message().find("secure random generator unavailable") != std::string::npos;
}

}  // namespace

void handleAdminAuthVerify(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                           frame::Instant start) {
  // One five second budget covers all the database work of this request, not each call separately.
  const auto ctx = platform::Context().with_timeout(std::chrono::seconds(5));
  // Looked up before the body is read, so an unconfigured console answers without decoding input
  // or counting an attempt.
  auto key = adminSessionSecret(app, ctx);
  if (!key && loginRandomFailed(key.error())) {
    writeAdminError(w, 503, "ADMIN_AUTH_BACKEND_UNAVAILABLE", key.error().message(), start);
    return;
  }
  if (!key || key->empty()) {
    writeAdminError(w, 403, "ADMIN_AUTH_NOT_CONFIGURED", "operator token is not configured", start);
    return;
  }
  // A zero or negative setting falls back to the built-in limit, so the body is always bounded.
  const int64_t limit =
      app.cfg.HTTP.MaxBodyBytes > 0 ? app.cfg.HTTP.MaxBodyBytes : frame::kDefaultMaxBodyBytes;
  auto body = frame::decodeJSONBody(req, limit);
  if (!body) {
    const bool large = frame::isBodyTooLarge(body.error());
    writeAdminError(w, large ? 413 : 400, "ADMIN_AUTH_BAD_REQUEST",
                    large ? std::string("request body too large") : body.error().message(), start);
    return;
  }
  const std::string candidate = loginTrimmed(loginCandidate(*body));
  const std::string ip = adminClientIP(req);
  // Comes after decoding, so a malformed body uses up no attempt, and before the comparison, so
  // each candidate does, even an empty one.
  if (std::string refusal = adminThrottleReserve(app, ctx, ip); !refusal.empty()) {
    w.headers().set("Retry-After", std::to_string(adminThrottleWindowSeconds()));
    writeAdminError(w, 429, "ADMIN_AUTH_THROTTLED", refusal, start);
    return;
  }
  auto matched = adminPasswordMatches(app, ctx, candidate);
  // The comparison could not be made. The reserved attempt stays counted.
  if (!matched) {
    writeAdminError(w, 503, "ADMIN_AUTH_BACKEND_UNAVAILABLE", matched.error().message(), start);
    return;
  }
  if (!*matched) {
    writeAdminError(w, 403, "ADMIN_AUTH_DENIED", "operator password is invalid", start);
    return;
  }
  // The key is fetched again because the comparison may have just stored the default password's
  // hash. That changes the credential in force from "default" to "hash", and a cookie signed with
  // the earlier key would fail on the next request.
  auto after = adminSessionSecret(app, ctx);
  if (!after && loginRandomFailed(after.error())) {
    writeAdminError(w, 503, "ADMIN_AUTH_BACKEND_UNAVAILABLE", after.error().message(), start);
    return;
  }
  if (!after || after->empty()) {
    writeAdminError(w, 403, "ADMIN_AUTH_NOT_CONFIGURED", "operator password is not configured", start);
    return;
  }
  // The count is dropped only after a match, so earlier mistakes do not weigh on an operator who
  // got in.
  adminClearFailures(app, ctx, ip);
  auto session = adminIssueSession(w, req, *after);
  if (!session) {
    writeAdminError(w, 503, "ADMIN_AUTH_BACKEND_UNAVAILABLE", session.error().message(), start);
    return;
  }
  // The CSRF token is sent in the body because page scripts cannot read the HttpOnly cookie. The
  // client returns it in a header, where adminCSRFValid compares it.
  writeAdminJSON(w, 200,
                 Json::obj({{"ok", Json(true)},
                            {"csrf", Json(session->CSRF)},
                            {"session_expires_at", Json(frame::unixRFC3339(session->ExpiresAt))}}),
                 start);
}

}  // namespace meshd::console
