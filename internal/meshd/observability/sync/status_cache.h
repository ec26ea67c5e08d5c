// The layers in front of the sync status document: a pre-encoded snapshot
// rebuilt in the background, a short request cache with one shared build per
// key, and the status route that serves them.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/frame/stage_timings.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::observability {

// RELAY_SYNC_STATUS_CACHE_TTL: 1 s, at most 5 s.
std::chrono::nanoseconds relaySyncStatusCacheTTL();
// RELAY_SYNC_STATUS_SNAPSHOT_TTL clamped to 250 ms .. 10 s (10 s); _BUILD_TIMEOUT
// (2.5 s); _STALE_TTL (30 s, at most 60 s); _ENABLED (on).
std::chrono::nanoseconds relaySyncStatusSnapshotTTL();
std::chrono::nanoseconds relaySyncStatusSnapshotBuildTimeout();
std::chrono::nanoseconds relaySyncStatusSnapshotStaleTTL();
bool relaySyncStatusSnapshotEnabled();

// "fresh", "force", "bypass_cache": the first present decides.
bool relaySyncStatusCacheBypass(const platform::json::Json& params);
std::string relaySyncStatusCacheKey(const platform::http::Request* req, const platform::json::Json& params);
std::string relayCacheStatusFromPayload(const platform::json::Json& doc);

// The document through the request cache ("cache" hit or miss), or, on a
// bypass, a build without "cache" that concurrent bypasses of one key share.
platform::json::Json relaySyncStatusPayloadCached(frame::App& app, const platform::Context& ctx,
                                                  const platform::http::Request* req,
                                                  const platform::json::Json& params,
                                                  frame::stageTimings* timings = nullptr);

void refreshRelaySyncStatusSnapshot(frame::App& app, const platform::Context& ctx);
struct relaySyncStatusSnapshotRead {
  std::shared_ptr<const std::string> body;
  int64_t ageMS = 0;
  std::string state;  // "snapshot-hit" or "snapshot-stale"
  std::chrono::steady_clock::time_point expiresAt{};
  bool ok = false;
};
relaySyncStatusSnapshotRead readRelaySyncStatusSnapshot(frame::App& app,
                                                        std::chrono::steady_clock::time_point now);
// A refresh at once, then one per interval until the App stops.
void startRelaySyncStatusSnapshotWorker(frame::App& app, std::chrono::nanoseconds interval);

// Whether the status route can answer this request from the snapshot as it
// stands, without building anything: a GET without query or body, and a
// snapshot to serve, whose read is kept in answer for the route to write.
bool reserveSyncStatusSnapshotAnswer(frame::App& app, const platform::http::Request& req, std::any& answer);

// GET /network/relay/sync/status and /sync/status.
void handleRelaySyncStatus(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           const platform::json::Json& query, frame::Instant start);
void registerStatusHandlers(frame::HandlerTable& table);

}  // namespace meshd::observability
