// The update status snapshot: the running build and the state of the release
// manifest the node's updater follows. It may fetch the manifest, so it is
// cached; callers always get a copy of their own.
#include <chrono>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/observability/observability.h"
#include "meshd/observability/state.h"
#include "meshd/rounds/updater/updater.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"

namespace meshd::observability {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds toward zero, so an entry with less than a millisecond left is still a hit but reports a
// ttl_ms of 0.
int64_t wholeMillis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Takes the document by value and adds the cache entry to that copy, so the stored payload never
// carries one.
Json withCache(Json snapshot, std::string_view status, int64_t ttlMS) {
  snapshot["cache"] = Json::obj({{"status", status}, {"ttl_ms", ttlMS}});
  return snapshot;
}

}  // namespace

// The deleter is made here, where State is a complete type, and goes along with the pointer it has
// to free.
frame::AreaState<State> newState() {
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

std::chrono::nanoseconds relayUpdateStatusCacheTTL() {
  return frame::envDuration("RELAY_UPDATE_STATUS_CACHE_TTL", std::chrono::seconds(30));
}

// The process environment wins over the updater's env file, and the built-in stable URL is the
// last resort. A blank value counts as unset at both levels.
std::string relayUpdateManifestURL() {
  if (auto env = frame::lookupEnv("ORVEK_RELAY_UPDATE_MANIFEST_URL"); env && !frame::trimSpace(*env).empty())
    return *env;
  auto file = rounds::readRelayUpdaterEnv(rounds::updateStatusEnvFile());
  if (auto it = file.find("ORVEK_RELAY_UPDATE_MANIFEST_URL");
      it != file.end() && !frame::trimSpace(it->second).empty())
    return it->second;
  return std::string(kStableReleaseManifestURL);
}

// Here ok stays true even when the fetch fails; status tells the outcome: unknown when not
// checked, warning when the fetch failed, ok when a body arrived.
Json buildRelayUpdateStatusSnapshot(frame::App& app, const platform::Context& ctx) {
  const frame::BuildInfo build = app.buildInfo();
  const std::string url = relayUpdateManifestURL();
  Json s = Json::obj({{"ok", true},
                      {"status", "unknown"},
                      {"service", "relay"},
                      {"version", build.Version},
                      {"build", frame::buildInfoPublicMap(build)},
                      {"manifest_url", url},
                      {"manifest_checked", false}});
  // Only "0" turns the fetch off; unset, empty or "false" leaves it on.
  if (frame::trimSpace(frame::lookupEnv("RELAY_UPDATE_STATUS_FETCH_MANIFEST").value_or("")) == "0") {
    s["reason"] = "manifest_fetch_disabled";
    return s;
  }
  auto fetched = rounds::fetchUpdateManifestBody(ctx, url);
  s["manifest_checked"] = true;
  if (fetched.error) {
    s["status"] = "warning";
    s["manifest_ok"] = false;
    s["manifest_error"] = fetched.error->message();
    // The HTTP status is added only when there is one, so its absence means the failure came
    // without a status code.
    if (fetched.status > 0) s["manifest_http_status"] = fetched.status;
    return s;
  }
  // Hashes the body exactly as received, before parsing, so it can be compared with the checksum
  // of the manifest file itself.
  const std::string hash = platform::crypto::sha256Hex(fetched.body);
  std::string version, signature;
  // A body that is not a JSON object leaves both strings empty, while the hash is still reported.
  if (auto manifest = platform::json::parse(fetched.body); manifest && manifest->is_object()) {
    version = frame::relayString(frame::member(*manifest, "version"));
    signature = frame::relayString(frame::member(*manifest, "signature"));
  }
  s["status"] = "ok";
  s["manifest_ok"] = true;
  s["manifest_sha256"] = hash;
  s["stable_manifest_sha256"] = hash;
  s["manifest_version"] = version;
  // Says only that a signature is there; nothing here verifies it.
  s["manifest_signature_present"] = !signature.empty();
  return s;
}

Json relayUpdateStatusSnapshot(frame::App& app, const platform::Context& ctx) {
  const auto ttl = relayUpdateStatusCacheTTL();
  const int64_t ttlMS = wholeMillis(std::chrono::duration_cast<Clock::duration>(ttl));
  // Without the area state there is nowhere to cache, so each call builds anew and reports a miss.
  if (!app.observability) return withCache(buildRelayUpdateStatusSnapshot(app, ctx), "miss", ttlMS);
  State& st = *app.observability;
  // Read once, before the build, so the lifetime includes the fetch: with a TTL of 30s and a fetch
  // of 4s, the entry serves for 26s more.
  const auto now = Clock::now();
  {
    std::lock_guard lock(st.relayUpdateCacheMu);
    // A null payload means nothing was stored yet. The expiry must lie strictly ahead, so a TTL of
    // 0 never gives a hit.
    if (!st.relayUpdateCache.payload.is_null() && st.relayUpdateCache.expiresAt > now) {
      Json copy = frame::cloneMap(st.relayUpdateCache.payload);
      const auto left = st.relayUpdateCache.expiresAt - now;
      return withCache(std::move(copy), "hit", wholeMillis(left));
    }
  }
  // Built without the lock: callers that miss together each fetch, the last one stays.
  Json fresh = buildRelayUpdateStatusSnapshot(app, ctx);
  {
    std::lock_guard lock(st.relayUpdateCacheMu);
    st.relayUpdateCache.expiresAt = now + std::chrono::duration_cast<Clock::duration>(ttl);
    // Stores a clone taken before the cache entry is added, so changes to the returned document
    // cannot reach the stored one. A failed fetch is kept like any other result until it expires.
    st.relayUpdateCache.payload = frame::cloneMap(fresh);
  }
  return withCache(std::move(fresh), "miss", ttlMS);
}

}  // namespace meshd::observability
