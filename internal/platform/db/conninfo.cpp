/*
 * Turns a connection string into a ConnConfig and a ConnConfig into the list libpq is given, and
 * keeps passwords out of text meant for people. parse_conn_string picks the URL or the
 * keyword/value path, and both end in add_pair, which sorts a key into params or runtime.
 * libpq_params later folds the runtime entries into one "options" value. Redaction and secret
 * collection reuse the same splitters but work on the raw string, so they still give an answer
 * when parsing fails. Nothing is shared between calls; positions in the structs are byte offsets
 * into the caller's string.
 */
#include "platform/db/conninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

namespace platform::db {
namespace {

constexpr std::string_view kMask = "xxxxx";

bool is_url(std::string_view s) {
  return s.starts_with("postgresql://") || s.starts_with("postgres://");
}

// The cast matters: std::isspace is undefined for a negative char, which bytes above 127 are where
// char is signed.
bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

struct ConninfoFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using ConninfoPtr = std::unique_ptr<PQconninfoOption, ConninfoFree>;

// libpq's own keyword list, without reading the environment.
std::unordered_set<std::string> libpq_keywords() {
  std::unordered_set<std::string> out;
  char* err = nullptr;
  ConninfoPtr opts(PQconninfoParse("", &err));
  // The message is allocated by libpq, so it goes back through PQfreemem.
  if (err) PQfreemem(err);
  if (!opts) return out;
  for (auto* o = opts.get(); o->keyword; ++o) out.emplace(o->keyword);
  return out;
}

// Accepts 1 to 63 characters, starting with a letter or "_". Dots are allowed after the first
// character, so "my.setting" passes while "bad-name" and ".x" do not.
bool valid_runtime_name(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  auto c0 = static_cast<unsigned char>(s[0]);
  if (!(std::isalpha(c0) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '.';
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding as the query of a URL: "%XX" escapes and "+" for a blank.
std::optional<std::string> form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text, so "%4" at the end is refused before s[i + 2] is
      // read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Plain percent decoding as libpq does it for the authority.
std::string percent_decode_lenient(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// One "key = value" pair of the keyword/value form with the place of its value in the text.
struct KvToken {
  // The value has its quotes and escapes removed, while value_begin and value_end cover the raw
  // spelling, quotes included. Redaction needs the second, parsing the first.
  std::string key;
  std::string value;
  size_t value_begin = 0;
  size_t value_end = 0;
};

// On an error, tokens still holds the pairs read before it, which redaction and secret collection
// rely on.
struct KvScan {
  std::vector<KvToken> tokens;
  std::optional<std::string> error;  // never contains text of the input
  size_t error_at = 0;               // where scanning stopped
};

// The keyword/value grammar of libpq: blanks around "=" are allowed, a value is either bare (up to
// the next blank) or in single quotes, and a backslash protects the next character in both.
KvScan scan_keyword_values(std::string_view s) {
  KvScan out;
  size_t i = 0, n = s.size();
  while (true) {
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) break;
    size_t kstart = i;
    while (i < n && !is_space(s[i]) && s[i] != '=') ++i;
    KvToken tok;
    tok.key.assign(s.substr(kstart, i - kstart));
    while (i < n && is_space(s[i])) ++i;
    if (i >= n || s[i] != '=') {
      out.error = "missing \"=\" after a keyword";
      out.error_at = kstart;
      return out;
    }
    ++i;
    while (i < n && is_space(s[i])) ++i;
    tok.value_begin = i;
    if (i < n && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (s[i] == '\\' && i + 1 < n) {
          tok.value.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          tok.value.push_back(s[i++]);
        }
      }
      if (!closed) {
        // The unfinished value is filed as a token all the same, so that conn_string_secrets still
        // learns a password whose closing quote is absent.
        out.error = "unterminated quoted string";
        out.error_at = tok.value_begin;
        tok.value_end = n;
        out.tokens.push_back(std::move(tok));
        return out;
      }
    } else {
      while (i < n && !is_space(s[i])) {
        if (s[i] == '\\' && i + 1 < n) {
          tok.value.push_back(s[i + 1]);
          i += 2;
        } else {
          tok.value.push_back(s[i++]);
        }
      }
    }
    // For a quoted value this is just past the closing quote. The next key may follow directly,
    // without a blank.
    tok.value_end = i;
    out.tokens.push_back(std::move(tok));
  }
  return out;
}

struct UrlParts {
  std::string_view base;   // scheme, authority and path
  std::string_view query;  // after "?", may be empty
  // The password inside the authority ("user:password@"), with its place.
  std::optional<std::pair<size_t, size_t>> userinfo_password;
};

UrlParts split_url(std::string_view s) {
  UrlParts p;
  size_t q = s.find('?');
  p.base = s.substr(0, q);
  if (q != std::string_view::npos) p.query = s.substr(q + 1);
  size_t auth = s.find("://") + 3;
  size_t auth_end = s.find_first_of("/?", auth);
  if (auth_end == std::string_view::npos) auth_end = s.size();
  std::string_view authority = s.substr(auth, auth_end - auth);
  // The last "@" is taken, so a raw "@" within a password stays inside the span that gets masked.
  // The colon must come before it; otherwise it belongs to the port or to an IPv6 address.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos && colon < at) {
      p.userinfo_password = std::make_pair(auth + colon + 1, auth + at);
    }
  }
  return p;
}

struct QueryPair {
  std::string_view raw_key, raw_value;
  bool has_value;
  size_t value_begin, value_end;  // in the whole string
};

// The query must be a view into whole, because the offset comes from subtracting their data
// pointers. With offset 20 and "a=1&b=2", the second value spans 26 to 27.
std::vector<QueryPair> split_query(std::string_view whole, std::string_view query) {
  std::vector<QueryPair> out;
  size_t offset = static_cast<size_t>(query.data() - whole.data());
  size_t i = 0;
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(i, amp - i);
    // Empty parts, as in "a=1&&b=2" or after a trailing "&", are skipped and not treated as
    // errors.
    if (!part.empty()) {
      size_t eq = part.find('=');
      QueryPair qp;
      qp.raw_key = part.substr(0, eq);
      qp.has_value = eq != std::string_view::npos;
      if (!qp.has_value) {
        qp.raw_value = {};
        // Without "=" the span is empty and sits at the end of the key.
        qp.value_begin = qp.value_end = offset + amp;
      } else {
        qp.raw_value = part.substr(eq + 1);
        qp.value_begin = offset + i + eq + 1;
        qp.value_end = offset + amp;
      }
      out.push_back(qp);
    }
    i = amp + 1;
  }
  return out;
}

// A keyword known to libpq goes to params; another key goes to runtime if it looks like a
// parameter name. The error leaves the key out, since a mistyped string can have part of a
// password in its place.
Status add_pair(ConnConfig& cfg, const std::unordered_set<std::string>& known, std::string key,
                std::string value) {
  if (known.contains(key)) {
    cfg.set_param(key, std::move(value));
    return {};
  }
  if (!valid_runtime_name(key)) {
    return fail(ErrorCode::InvalidArgument, "invalid connection string: invalid connection option name");
  }
  cfg.set_runtime(key, std::move(value));
  return {};
}

Result<ConnConfig> parse_url(std::string_view s, const std::vector<std::string>& secrets) {
  auto known = libpq_keywords();
  UrlParts parts = split_url(s);
  ConnConfig cfg;
  // libpq sees only the part before "?". It would reject a query key it does not know, such as
  // search_path, and does not read "+" as a blank. The copy also supplies the terminating null a
  // string_view lacks.
  std::string base(parts.base);
  char* err = nullptr;
  ConninfoPtr opts(PQconninfoParse(base.c_str(), &err));
  if (!opts) {
    std::string msg = err ? err : "out of memory";
    if (err) PQfreemem(err);
    while (!msg.empty() && is_space(msg.back())) msg.pop_back();
    // libpq's message can quote the input, so the secrets are removed before it leaves this
    // function.
    return fail(ErrorCode::InvalidArgument, "invalid connection string: " + scrub_secrets(msg, secrets));
  }
  for (auto* o = opts.get(); o->keyword; ++o) {
    // Only options present in the string carry a value here; PQconninfoParse fills in no defaults.
    if (o->val) cfg.set_param(o->keyword, o->val);
  }
  for (const auto& qp : split_query(s, parts.query)) {
    if (!qp.has_value) {
      return fail(ErrorCode::InvalidArgument, "invalid connection string: query parameter without \"=\"");
    }
    auto key = form_decode(qp.raw_key);
    auto value = form_decode(qp.raw_value);
    if (!key || !value) {
      return fail(ErrorCode::InvalidArgument, "invalid connection string: invalid percent-encoding");
    }
    if (auto st = add_pair(cfg, known, std::move(*key), std::move(*value)); !st)
      return std::unexpected(st.error());
  }
  return cfg;
}

Result<ConnConfig> parse_keyword_values(std::string_view s) {
  auto known = libpq_keywords();
  KvScan scan = scan_keyword_values(s);
  // The scan error is a fixed text without input, so it needs no scrubbing.
  if (scan.error) return fail(ErrorCode::InvalidArgument, "invalid connection string: " + *scan.error);
  ConnConfig cfg;
  for (auto& t : scan.tokens) {
    if (auto st = add_pair(cfg, known, std::move(t.key), std::move(t.value)); !st) {
      return std::unexpected(st.error());
    }
  }
  return cfg;
}

// Searches from the back so that the last duplicate wins, even in a list that was not built
// through put.
std::string get(const KeyValues& kv, std::string_view key) {
  for (auto it = kv.rbegin(); it != kv.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return {};
}

// Replaces the first match in place, so a repeated key keeps its original position but takes the
// later value.
void put(KeyValues& kv, std::string_view key, std::string value) {
  for (auto& [k, v] : kv) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  kv.emplace_back(std::string(key), std::move(value));
}

}  // namespace

std::string ConnConfig::param(std::string_view key) const {
  return get(params, key);
}
std::string ConnConfig::runtime_param(std::string_view key) const {
  return get(runtime, key);
}
void ConnConfig::set_param(std::string_view key, std::string value) {
  put(params, key, std::move(value));
}
void ConnConfig::set_runtime(std::string_view key, std::string value) {
  put(runtime, key, std::move(value));
}

Result<ConnConfig> parse_conn_string(std::string_view conn_string) {
  // The secrets are collected before parsing, so they are at hand when libpq refuses the string.
  if (is_url(conn_string)) return parse_url(conn_string, conn_string_secrets(conn_string));
  return parse_keyword_values(conn_string);
}

std::string options_word(std::string_view name, std::string_view value) {
  std::string out = "-c ";
  auto add = [&out](std::string_view s) {
    for (char c : s) {
      if (c == '\\' || is_space(c)) out.push_back('\\');
      out.push_back(c);
    }
  };
  add(name);
  out.push_back('=');
  add(value);
  return out;
}

KeyValues libpq_params(const ConnConfig& cfg) {
  KeyValues out = cfg.params;
  if (cfg.runtime.empty()) return out;
  // Options the caller gave come first and are kept unescaped, as they are already in the form
  // libpq expects. The runtime words follow in their own order.
  std::string options = cfg.param("options");
  for (const auto& [k, v] : cfg.runtime) {
    if (!options.empty()) options.push_back(' ');
    options += options_word(k, v);
  }
  put(out, "options", std::move(options));
  return out;
}

std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), kMask);
      // Stepping past the mask is what ends the loop for a secret such as "x", which would
      // otherwise be found again inside each replacement.
      pos += kMask.size();
    }
  }
  return text;
}

std::vector<std::string> conn_string_secrets(std::string_view s) {
  std::vector<std::string> out;
  auto add = [&out](std::string v) {
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  };
  if (is_url(s)) {
    UrlParts parts = split_url(s);
    if (parts.userinfo_password) {
      auto [b, e] = *parts.userinfo_password;
      std::string_view raw = s.substr(b, e - b);
      add(std::string(raw));
      add(percent_decode_lenient(raw));
    }
    for (const auto& qp : split_query(s, parts.query)) {
      auto key = form_decode(qp.raw_key);
      // The key is compared after decoding, as parse_url does, so "pass%77ord=..." counts as a
      // password too.
      if (!key || *key != "password") continue;
      add(std::string(qp.raw_value));
      if (auto v = form_decode(qp.raw_value)) add(std::move(*v));
      // Adds the spelling with "+" kept, and still yields a decoded form when form_decode refuses
      // the value.
      add(percent_decode_lenient(qp.raw_value));
    }
    return out;
  }
  KvScan scan = scan_keyword_values(s);
  for (const auto& t : scan.tokens) {
    if (t.key != "password") continue;
    add(t.value);
    add(std::string(s.substr(t.value_begin, t.value_end - t.value_begin)));
  }
  return out;
}

// Collects the spans to hide, sorts and merges them, then copies the text between them. An empty
// password also gets a mask, so the output does not reveal that it was empty.
std::string redact_conn_string(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> spans;
  if (is_url(s)) {
    UrlParts parts = split_url(s);
    if (parts.userinfo_password) spans.push_back(*parts.userinfo_password);
    for (const auto& qp : split_query(s, parts.query)) {
      auto key = form_decode(qp.raw_key);
      if (key && *key == "password") spans.emplace_back(qp.value_begin, qp.value_end);
    }
  } else {
    KvScan scan = scan_keyword_values(s);
    for (const auto& t : scan.tokens) {
      if (t.key == "password") spans.emplace_back(t.value_begin, t.value_end);
    }
    // A malformed tail may hold a password that the scan could not pair up: hide all of it.
    if (scan.error) spans.emplace_back(scan.error_at, s.size());
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (auto sp : spans) {
    // Spans can coincide: an unterminated password is reported both as a token and as the
    // malformed tail. Without merging, the copy below would run with b before at and print a
    // second mask.
    if (!merged.empty() && sp.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, sp.second);
    } else {
      merged.push_back(sp);
    }
  }
  std::string out;
  size_t at = 0;
  for (auto [b, e] : merged) {
    out.append(s.substr(at, b - at));
    out.append(kMask);
    at = e;
  }
  if (at < s.size()) out.append(s.substr(at));
  return out;
}

}  // namespace platform::db
