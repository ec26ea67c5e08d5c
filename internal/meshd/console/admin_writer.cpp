#include "meshd/console/admin_writer.h"

#include <array>
#include <optional>

#include "meshd/frame/admin_cache.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/inline_pass.h"

namespace meshd::console {

namespace {

constexpr std::array<std::string_view, 8> kSecretWords = {"secret", "private",       "pass",    "token",
                                                          "cookie", "authorization", "db_pass", "dsn"};
// Hashes of public data that may sit beside a secret-looking word.
constexpr std::array<std::string_view, 12> kPublicHashNames = {
    "tx_hash",          "payload_hash",  "transaction_hash",   "entry_hash", "block_hash", "ledger_hash",
    "certificate_hash", "settings_hash", "genesis_entry_hash", "prev_hash",  "event_hash", "signing_hash"};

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

// A hit looked up before the request's chain ran: its key, the time it was
// looked up at and the entry as found then.
struct adminReservedHit {
  std::string key;
  frame::AdminCacheClock::time_point now;
  frame::adminCacheEntry entry;
};

std::string writerCacheKey(std::string_view section, const platform::http::Request& req) {
  std::string key = frame::asciiLower(section);
  key += '\0';
  key += req.path;
  key += '\0';
  key += req.raw_query;
  return key;
}

}  // namespace

bool adminSecretKey(std::string_view key) {
  const std::string k = frame::asciiLower(frame::trimSpace(key));
  if (writerPublicName(k)) return false;
  for (auto w : kSecretWords)
    if (k.find(w) != std::string::npos) return true;
  return false;
}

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
      err = *given;
    } else if (given && (given->is_string() || given->is_number())) {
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
  std::optional<frame::adminCacheEntry> hit;
  if (auto* reserved = frame::inlineAnswer<adminReservedHit>(req); reserved && reserved->key == key) {
    now = reserved->now;
    hit = std::move(reserved->entry);
  } else {
    hit = app.adminCache.load(key, now);
  }
  if (hit) {
    Json out = std::move(hit->Payload);
    out["cache"] = Json::obj(
        {{"status", Json("hit")},
         {"ttl_ms", Json(static_cast<int64_t>(duration_cast<milliseconds>(hit->ExpiresAt - now).count()))}});
    return {std::move(out), hit->Status};
  }
  auto [dict, status] = loader();
  if (status != 200 || !dict.is_object()) return {std::move(dict), status};
  app.adminCache.store(key, now + duration_cast<frame::AdminCacheClock::duration>(lifetime), 200, dict, now);
  dict["cache"] =
      Json::obj({{"status", Json("miss")},
                 {"ttl_ms", Json(static_cast<int64_t>(duration_cast<milliseconds>(lifetime).count()))}});
  return {std::move(dict), 200};
}

bool adminReserveCachedRead(frame::App& app, const platform::http::Request& req, std::string_view section,
                            std::chrono::nanoseconds lifetime, std::any& answer) {
  if (req.method != "GET" || lifetime <= std::chrono::nanoseconds::zero()) return false;
  adminReservedHit reserved{writerCacheKey(section, req), frame::AdminCacheClock::now(), {}};
  auto hit = app.adminCache.load(reserved.key, reserved.now);
  if (!hit) return false;
  reserved.entry = std::move(*hit);
  answer = std::move(reserved);
  return true;
}

Json adminCacheStats(frame::App* app) {
  const auto max = static_cast<int64_t>(frame::adminCacheMaxEntries());
  const int64_t entries =
      app ? static_cast<int64_t>(app->adminCache.sweepAndCount(frame::AdminCacheClock::now())) : 0;
  return Json::obj({{"entries", Json(entries)}, {"max_entries", Json(max)}});
}

}  // namespace meshd::console
