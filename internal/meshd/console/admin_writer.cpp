/*
 * Writes the console's JSON answers and keeps cached ones for a while. Written answers are
 * redacted by key name and, from status 400 up, get a completed error object. Caching has two
 * layers: the app's admin cache holds unredacted payloads by section, path and query, and the
 * console state holds their redacted member texts under the same key, behind its own mutex. A
 * lookup can be reserved ahead of the request, and the first read with that key consumes it. On a
 * hit, the kept texts are merged with per-request decorations instead of being encoded again.
 */
#include "meshd/console/admin_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "meshd/console/state.h"
#include "meshd/frame/admin_cache.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/inline_pass.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "platform/json/writer.h"

namespace meshd::console {

namespace {

// Matched anywhere inside a lower-cased key, so entries must be lower case: "token" also covers
// "access_token".
constexpr std::array<std::string_view, 8> kSecretWords = {"secret", "private",       "pass",    "token",
                                                          "cookie", "authorization", "db_pass", "dsn"};
// Hashes of public data that may sit beside a secret-looking word.
constexpr std::array<std::string_view, 12> kPublicHashNames = {
    "tx_hash",          "payload_hash",  "transaction_hash",   "entry_hash", "block_hash", "ledger_hash",
    "certificate_hash", "settings_hash", "genesis_entry_hash", "prev_hash",  "event_hash", "signing_hash"};

// Expects a trimmed, lower-case name. Key names match by suffix, so "node_pubkey" is public, but
// hash names must match whole.
bool writerPublicName(std::string_view k) {
  if (k.ends_with("public_key") || k.ends_with("pubkey") || k.ends_with("public_keys") ||
      k.ends_with("pubkeys"))
    return true;
  for (auto n : kPublicHashNames)
    if (k == n) return true;
  return false;
}

std::string_view statusReason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

// Path and query go in exactly as received, so the same parameters in another order make a
// separate entry. Nothing else of the request is in the key, so a cached section's answer must
// depend on these three alone. The NUL separators keep neighbouring parts from running together.
std::string writerCacheKey(std::string_view section, const platform::http::Request& req) {
  std::string key = frame::asciiLower(section);
  key += '\0';
  key += req.path;
  key += '\0';
  key += req.raw_query;
  return key;
}

// The key's entry: the one reserved for the request (taken once, with the
// time it was found at), else the cache's as of now.
std::optional<frame::adminSharedEntry> writerTakeEntry(frame::App& app, const platform::http::Request& req,
                                                       const std::string& key,
                                                       frame::AdminCacheClock::time_point& now) {
  if (auto* reserved = frame::inlineAnswer<adminReservedHit>(req);
      reserved && reserved->key == key && reserved->entry) {
    // The caller's clock goes back to the time of the lookup, so the remaining lifetime is
    // measured from when the entry was found, not from a later moment when it may have run out.
    now = reserved->now;
    std::optional<frame::adminSharedEntry> entry = std::move(reserved->entry);
    // A moved-from optional still counts as holding a value; without the reset a second read would
    // take an emptied entry.
    reserved->entry.reset();
    return entry;
  }
  return app.adminCache.loadShared(key, now);
}

// The "cache" member of a cached section's answer.
Json writerCacheNote(std::string_view status, int64_t ttlMs) {
  return Json::obj({{"status", Json(status)}, {"ttl_ms", Json(ttlMs)}});
}

platform::json::WriteOptions writerJSONOptions() {
  platform::json::WriteOptions opts;
  // These texts are joined into a body that must read like the one writeAdminJSON sends, so the
  // options have to agree with the node's JSON writer.
  opts.escape.html = true;
  return opts;
}

// Each member of a redacted object as the JSON writer writes it inside that
// object; none when a value cannot be encoded.
std::optional<std::vector<std::pair<std::string, std::string>>> writerEncodeMembers(const Json& redacted) {
  const auto opts = writerJSONOptions();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(redacted.size());
  for (const auto& [k, v] : redacted.as_object()) {
    std::string text;
    platform::json::append_quoted(text, k, opts.escape);
    text.push_back(':');
    // One member that fails drops the whole list, so a caller never gets a partial object.
    if (!platform::json::write(text, v, opts)) return std::nullopt;
    out.emplace_back(k, std::move(text));
  }
  return out;
}

// Equal values that are also written alike: doubles compare by their bits,
// so that 0 and -0 differ.
bool writerSameValue(const Json& a, const Json& b) {
  using platform::json::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Double:
      return std::bit_cast<uint64_t>(a.as_double()) == std::bit_cast<uint64_t>(b.as_double());
    case Kind::Array:
      return std::ranges::equal(a.as_array(), b.as_array(), writerSameValue);
    case Kind::Object:
      return std::ranges::equal(a.as_object(), b.as_object(), [](const auto& x, const auto& y) {
        return x.first == y.first && writerSameValue(x.second, y.second);
      });
    case Kind::Record:
      // Fields are compared in their stored order, so two records with the same fields in a
      // different order count as different, as their texts would be.
      return std::ranges::equal(a.as_record().fields, b.as_record().fields, [](const auto& x, const auto& y) {
        return x.first == y.first && writerSameValue(x.second, y.second);
      });
    default:
      return a == b;
  }
}

// The encoding of a hit's payload: the one kept for its key when it was made
// from an equal payload, else made now and kept. Null when it cannot be encoded.
std::shared_ptr<const adminEncodedAnswer> writerEncodedHit(frame::App& app, const std::string& key,
                                                           const frame::adminSharedEntry& entry,
                                                           frame::AdminCacheClock::time_point now) {
  State* st = app.console.get();
  if (st) {
    std::shared_ptr<const adminEncodedAnswer> kept;
    {
      // The lock covers only the lookup. The copied shared pointer keeps the encoding alive if
      // another thread replaces it, and the comparing and encoding below run without blocking
      // others.
      std::lock_guard lock(st->encodedMu);
      if (auto it = st->encoded.find(key); it != st->encoded.end()) kept = it->second;
    }
    // The same stored payload needs no comparing; one stored again may be equal.
    if (kept && (kept->source == entry.Payload || writerSameValue(*kept->source, *entry.Payload)))
      return kept;
  }
  // Two threads may both get here for one key; each returns its own result and the later one stays
  // in the map. The member texts are redacted, while the source kept beside them is not.
  auto members = writerEncodeMembers(adminRedact(*entry.Payload));
  if (!members) return nullptr;
  auto made = std::make_shared<adminEncodedAnswer>(
      adminEncodedAnswer{entry.ExpiresAt, entry.Payload, std::move(*members)});
  if (st) {
    const std::size_t limit = frame::adminCacheMaxEntries();
    std::lock_guard lock(st->encodedMu);
    // Expiry here only frees room in the map; whether an encoding may be reused is decided above
    // by its payload.
    std::erase_if(st->encoded, [&](const auto& kv) { return kv.second->expiresAt <= now; });
    // Replacing an existing key needs no room. The check for an empty map matters when the limit
    // is 0: there would be no smallest element to erase.
    if (!st->encoded.contains(key) && !st->encoded.empty() && st->encoded.size() >= limit) {
      st->encoded.erase(std::min_element(
          st->encoded.begin(), st->encoded.end(),
          [](const auto& a, const auto& b) { return a.second->expiresAt < b.second->expiresAt; }));
    }
    st->encoded[key] = made;
  }
  return made;
}

}  // namespace

// The public name test comes first and wins: "token_pubkey" is shown although it contains "token",
// while " Access_Token " is trimmed, lower-cased and found secret.
bool adminSecretKey(std::string_view key) {
  const std::string k = frame::asciiLower(frame::trimSpace(key));
  if (writerPublicName(k)) return false;
  for (auto w : kSecretWords)
    if (k.find(w) != std::string::npos) return true;
  return false;
}

// Works down recursively by key name alone. A secret key's value is replaced whole, even an object
// or array, and is not descended into; a value that is no container comes back unchanged.
Json adminRedact(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.as_object())
      out[k] = adminSecretKey(k) ? Json("[redacted]") : adminRedact(v);
    return out;
  }
  if (value.is_record()) {
    Json out = Json::record();
    for (const auto& [k, v] : value.as_record().fields)
      out.set(k, adminSecretKey(k) ? Json("[redacted]") : adminRedact(v));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value.as_array()) out.push_back(adminRedact(v));
    return out;
  }
  return value;
}

void writeAdminJSON(platform::http::ResponseWriter& w, int status, const Json& dict, frame::Instant start) {
  Json out = adminRedact(dict);
  // A bare array or scalar is replaced by an empty object, since the answer needs members to hold
  // "ok" and "error".
  if (!out.is_object() && !out.is_record()) out = Json::object();
  if (status >= 400) {
    const Json* given = out.is_object() ? out.find("error") : nullptr;
    if (out.is_record()) {
      for (const auto& [k, v] : out.as_record().fields)
        if (k == "error") given = &v;
    }
    Json err = Json::object();
    std::string message;
    if (given && given->is_object()) {
      // Copied, because given points into out and its "error" member is overwritten below.
      err = *given;
    } else if (given && (given->is_string() || given->is_number())) {
      // A plain string or number serves as the message: status 503 with {"error": "busy"} yields
      // code ADMIN_REQUEST_FAILED, message "busy" and retryable true.
      message = frame::relayString(*given);
    }
    std::string code = frame::relayString(frame::member(err, "code"));
    if (!frame::member(err, "code").is_string() || code.empty()) code = "ADMIN_REQUEST_FAILED";
    if (given && given->is_object()) {
      const Json& m = frame::member(err, "message");
      message = m.is_string() ? frame::relayString(m) : "";
    }
    if (message.empty()) message = statusReason(status);
    err["code"] = Json(code);
    err["message"] = Json(message);
    // Read from the response's own headers, so the id must be set there before this call.
    err["request_id"] = Json(std::string(frame::trimSpace(w.headers().get("X-Relay-Request-Id"))));
    err["retryable"] = Json(status == 502 || status == 503 || status == 504);
    out.set("ok", Json(false));
    out.set("error", std::move(err));
  }
  frame::writeJSON(w, status, out, start);
}

void writeAdminError(platform::http::ResponseWriter& w, int status, std::string_view code,
                     std::string_view message, frame::Instant start) {
  writeAdminJSON(w, status,
                 Json::obj({{"ok", Json(false)},
                            {"error", Json::obj({{"code", Json(code)}, {"message", Json(message)}})}}),
                 start);
}

// Names are matched in exact case, and an unlisted section gets zero. Some groups read the same
// variable with a different duration beside it, such as 15s for dashboard and 5s for nodes.
std::chrono::nanoseconds adminViewCacheTTL(std::string_view s) {
  using namespace std::chrono_literals;
  if (s == "dashboard") return frame::envDuration("RELAY_ADMIN_CACHE_TTL_DASHBOARD", 15s);
  if (s == "nodes" || s == "network" || s == "services" || s == "diagnostics")
    return frame::envDuration("RELAY_ADMIN_CACHE_TTL_DASHBOARD", 5s);
  if (s == "load" || s == "stats-raw") return frame::envDuration("RELAY_ADMIN_CACHE_TTL_LOAD", 30s);
  if (s == "latency") return frame::envDuration("RELAY_ADMIN_CACHE_TTL_LOAD", 10s);
  if (s == "sync" || s == "relay-sync") return frame::envDuration("RELAY_ADMIN_CACHE_TTL_CHECKSUMS", 5s);
  if (s == "money" || s == "wallets" || s == "transactions" || s == "dsr" || s == "zk")
    return frame::envDuration("RELAY_ADMIN_CACHE_TTL_EXPLORER", 2s);
  return 0s;
}

SectionAnswer adminCachedRead(frame::App& app, const platform::http::Request& req, std::string_view section,
                              std::chrono::nanoseconds lifetime,
                              const std::function<SectionAnswer()>& loader) {
  using namespace std::chrono;
  if (req.method != "GET" || lifetime <= nanoseconds::zero()) return loader();
  const std::string key = writerCacheKey(section, req);
  auto now = frame::AdminCacheClock::now();
  std::optional<frame::adminSharedEntry> hit = writerTakeEntry(app, req, key, now);
  if (hit) {
    // The stored payload is shared with other requests, so the "cache" note goes on a copy.
    Json out = *hit->Payload;
    out["cache"] = writerCacheNote("hit", duration_cast<milliseconds>(hit->ExpiresAt - now).count());
    return {std::move(out), hit->Status};
  }
  auto [dict, status] = loader();
  if (status != 200 || !dict.is_object()) return {std::move(dict), status};
  // Stored before the note is added, so the cached payload carries no "cache" member. The expiry
  // counts from the time read before the loader ran: with a 5s lifetime and a 2s load, 3s remain.
  app.adminCache.store(key, now + duration_cast<frame::AdminCacheClock::duration>(lifetime), 200, dict, now);
  dict["cache"] = writerCacheNote("miss", duration_cast<milliseconds>(lifetime).count());
  return {std::move(dict), 200};
}

bool adminReserveCachedRead(frame::App& app, const platform::http::Request& req, std::string_view section,
                            std::chrono::nanoseconds lifetime, std::any& answer) {
  // The same condition as in adminCachedRead, so nothing is reserved that the read would not
  // serve. On false, answer is left untouched.
  if (req.method != "GET" || lifetime <= std::chrono::nanoseconds::zero()) return false;
  adminReservedHit reserved{writerCacheKey(section, req), frame::AdminCacheClock::now(), {}, {}, 0};
  reserved.entry = app.adminCache.loadShared(reserved.key, reserved.now);
  if (!reserved.entry) return false;
  answer = std::move(reserved);
  return true;
}

// The hit stays reachable after its entry has been taken, so a non-null result does not mean that
// entry still holds a value.
adminReservedHit* adminReservedHitOf(const platform::http::Request& req) {
  return frame::inlineAnswer<adminReservedHit>(req);
}

std::optional<adminCachedHit> adminCachedSectionHit(frame::App& app, const platform::http::Request& req,
                                                    std::string_view section,
                                                    std::chrono::nanoseconds lifetime) {
  using namespace std::chrono;
  if (req.method != "GET" || lifetime <= nanoseconds::zero()) return std::nullopt;
  const std::string key = writerCacheKey(section, req);
  auto now = frame::AdminCacheClock::now();
  std::optional<frame::adminSharedEntry> entry = writerTakeEntry(app, req, key, now);
  if (!entry) return std::nullopt;
  adminCachedHit hit;
  hit.status = entry->Status;
  hit.ttlMs = duration_cast<milliseconds>(entry->ExpiresAt - now).count();
  // Error answers stay unencoded because writeAdminJSON must still complete their error object,
  // which the pre-encoded path skips.
  if (entry->Status < 400 && entry->Payload->is_object())
    hit.encoded = writerEncodedHit(app, key, *entry, now);
  if (!hit.encoded) hit.payload = *entry->Payload;
  return hit;
}

void writeAdminCachedHit(platform::http::ResponseWriter& w, adminCachedHit hit, const Json& decorations,
                         frame::Instant start) {
  Json extra = decorations;
  extra["cache"] = writerCacheNote("hit", hit.ttlMs);
  // Decorations are redacted here, as the kept members already were.
  auto added = hit.encoded ? writerEncodeMembers(adminRedact(extra)) : std::nullopt;
  if (!added) {
    // The source is the unredacted payload, so it has to go out through writeAdminJSON, which
    // redacts it.
    Json out = hit.encoded ? *hit.encoded->source : std::move(hit.payload);
    if (!out.is_object()) out = Json::object();
    for (auto& [k, v] : extra.as_object()) out[k] = std::move(v);
    writeAdminJSON(w, hit.status, out, start);
    return;
  }
  // Both lists are in key order; a decoration replaces a member of its name.
  const auto& members = hit.encoded->members;
  // Three bytes for the braces and newline, plus a comma per member. This is an upper bound:
  // {"a":1,"b":2} with its newline takes 14 bytes and 15 are reserved.
  std::size_t bytes = 3;
  for (const auto& m : members) bytes += m.second.size() + 1;
  for (const auto& m : *added) bytes += m.second.size() + 1;
  std::string body;
  body.reserve(bytes);
  body.push_back('{');
  auto put = [&body](const std::string& text) {
    if (body.size() > 1) body.push_back(',');
    body += text;
  };
  std::size_t i = 0;
  // A sorted merge: members a, cache, z with decorations cache, m come out as a, the new cache, m,
  // z. Without key order on both sides a name could appear twice.
  for (const auto& [k, text] : *added) {
    while (i < members.size() && members[i].first < k) put(members[i++].second);
    if (i < members.size() && members[i].first == k) ++i;
    put(text);
  }
  while (i < members.size()) put(members[i++].second);
  body += "}\n";
  frame::writePreencodedJSON(w, hit.status, body, start);
}

// Asking for the count also drops expired entries from the cache. Without an app the count is 0,
// but the limit is still reported.
Json adminCacheStats(frame::App* app) {
  const auto max = static_cast<int64_t>(frame::adminCacheMaxEntries());
  const int64_t entries =
      app ? static_cast<int64_t>(app->adminCache.sweepAndCount(frame::AdminCacheClock::now())) : 0;
  return Json::obj({{"entries", Json(entries)}, {"max_entries", Json(max)}});
}

}  // namespace meshd::console
