/*
 * Keeps recent heartbeat list answers in memory and moves accepted heartbeats to the store in
 * batches from a worker task. The list cache is a map under its own mutex, emptied when a
 * heartbeat is accepted. The pending heartbeats sit under a second mutex in two structures, one by
 * id and one by sequence number, which must change together. A request queues a heartbeat and
 * schedules a pass; the worker waits for the due time, takes the set under the lock and writes it
 * with the lock released. Queuing needs the worker to have been started first.
 */
#include "meshd/availability/routes/heartbeat_cache.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "meshd/availability/routes/state.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/text.h"
#include "platform/log/log.h"

namespace meshd::availability {

namespace {

namespace chr = std::chrono;
namespace log = platform::log;
using namespace std::chrono_literals;
using SteadyClock = chr::steady_clock;

// Distinct list requests between two accepted heartbeats are few; past this
// many entries a store first drops the expired ones, then all.
constexpr std::size_t kHeartbeatsCacheMaxEntries = 1024;
constexpr int64_t kDefaultMaxPending = 20000;

// The bounds apply to the default as well as to a configured value: a coalesce delay of 10 s from
// the environment becomes 2 s, and one of 5 ms becomes 25 ms.
frame::Duration clampedDuration(const char* key, frame::Duration def, frame::Duration lo, frame::Duration hi) {
  return std::clamp<frame::Duration>(frame::envDuration(key, def), lo, hi);
}

// Schedules a pass at now + delay unless one is set; the caller holds the lock.
void scheduleLocked(State& st, frame::Duration delay) {
  // The first due time stands, so a steady stream of heartbeats cannot keep pushing the pass back.
  // With a 250 ms delay, a heartbeat that comes 200 ms after the first is written about 50 ms
  // later.
  if (st.heartbeatFlushScheduled) return;
  st.heartbeatFlushScheduled = true;
  st.heartbeatFlushDue = SteadyClock::now() + chr::duration_cast<SteadyClock::duration>(delay);
  st.heartbeatFlushWake.notify_all();
}

// Puts a heartbeat under its id as the newest entry, dropping the oldest
// entries while the set is full; the caller holds the lock.
void putPendingLocked(State& st, NodeHeartbeat h) {
  // The id is copied here because h is moved into the map at the end, while the id is still needed
  // as the key of both structures.
  const std::string id = h.HeartbeatID;
  if (auto it = st.heartbeatFlushPending.find(id); it != st.heartbeatFlushPending.end()) {
    // A repeated id leaves both structures before the size check, so replacing a heartbeat does
    // not push out another one, and it rejoins as the newest.
    st.heartbeatFlushOrder.erase(it->second.Seq);
    st.heartbeatFlushPending.erase(it);
  }
  const auto limit = static_cast<std::size_t>(heartbeatsFlushMaxPending());
  // A loop and not a single check, since the limit is read anew on each call and may have shrunk.
  // With a limit of 3 and 3 pending, one goes and the new one brings the set back to 3.
  while (!st.heartbeatFlushOrder.empty() && st.heartbeatFlushPending.size() >= limit) {
    auto oldest = st.heartbeatFlushOrder.begin();
    log::warn("heartbeat async flush dropped a pending heartbeat", {{"heartbeat_id", oldest->second}});
    // The order entry owns the id used for this erase and the log line, so it must be erased last.
    st.heartbeatFlushPending.erase(oldest->second);
    st.heartbeatFlushOrder.erase(oldest);
    st.heartbeatFlushDropped.fetch_add(1, std::memory_order_relaxed);
  }
  const uint64_t seq = ++st.heartbeatFlushSeq;
  st.heartbeatFlushOrder.emplace(seq, id);
  st.heartbeatFlushPending.emplace(id, pendingHeartbeat{std::move(h), seq});
}

// Hands over the pending heartbeats in sequence order and leaves both structures empty; the caller
// holds the lock. Clearing the scheduled flag lets the next enqueue set a new pass, without which
// the worker would have no fresh due time.
std::vector<NodeHeartbeat> takePendingLocked(State& st) {
  std::vector<NodeHeartbeat> out;
  out.reserve(st.heartbeatFlushPending.size());
  for (auto& [seq, id] : st.heartbeatFlushOrder) out.push_back(std::move(st.heartbeatFlushPending.at(id).Heartbeat));
  st.heartbeatFlushPending.clear();
  st.heartbeatFlushOrder.clear();
  st.heartbeatFlushScheduled = false;
  return out;
}

// A heartbeat refused for an id conflict is in neither field, so written plus failed can be less
// than the number taken.
struct passResult {
  int64_t written = 0;
  std::vector<NodeHeartbeat> failed;
};

// Writes the heartbeats one after another under one deadline.
passResult writeHeartbeats(AvailabilityRewardStore& store, std::vector<NodeHeartbeat>& taken) {
  passResult out;
  // Made once before the loop, so a slow write uses up time that the later heartbeats of the same
  // pass would have had.
  const platform::Context ctx = platform::Context().with_timeout(heartbeatsFlushTimeout());
  for (auto& h : taken) {
    auto w = store.UpsertHeartbeat(ctx, h);
    if (w) {
      ++out.written;
      continue;
    }
    if (isHeartbeatIDConflict(w.error())) {
      // Another node's row: answered already, and never ours to write.
      log::warn("heartbeat async flush skipped another node's heartbeat id",
                {{"heartbeat_id", h.HeartbeatID}, {"node_id", h.NodeID}});
      continue;
    }
    // Logged before the move below, which leaves h without its id.
    log::warn("heartbeat async flush failed", {{"heartbeat_id", h.HeartbeatID}, {"error", w.error().message()}});
    out.failed.push_back(std::move(h));
  }
  return out;
}

}  // namespace

frame::Duration heartbeatsCacheTTL() {
  return frame::envDuration("RELAY_HEARTBEATS_CACHE_TTL", 2s);
}
bool heartbeatsAsyncFlushEnabled() {
  return frame::envBool("RELAY_HEARTBEATS_ASYNC_FLUSH_ENABLED", false);
}
frame::Duration heartbeatsFlushCoalesce() {
  return clampedDuration("RELAY_HEARTBEATS_FLUSH_COALESCE", 250ms, 25ms, 2s);
}
frame::Duration heartbeatsFlushTimeout() {
  return clampedDuration("RELAY_HEARTBEATS_FLUSH_TIMEOUT", 2s, 250ms, 10s);
}
frame::Duration heartbeatsFlushRetry() {
  return clampedDuration("RELAY_HEARTBEATS_FLUSH_RETRY", 1s, 100ms, 30s);
}
int64_t heartbeatsFlushMaxPending() {
  // putPendingLocked casts this to an unsigned size, so it must not be negative: a negative value
  // would turn into a huge limit and nothing would be dropped.
  return frame::envPositiveInt("RELAY_HEARTBEATS_FLUSH_MAX_PENDING", kDefaultMaxPending);
}

std::string heartbeatsCacheKey(std::string_view nodeID, std::string_view nodeType, std::string_view day,
                               int64_t limit, bool includeSignature) {
  // The NUL between the parts keeps different filters apart: without it, node "ab" with type "c"
  // and node "a" with type "bc" would share a key.
  std::string key(frame::trimSpace(nodeID));
  key.push_back('\0');
  key += frame::trimSpace(nodeType);
  key.push_back('\0');
  key += frame::trimSpace(day);
  key.push_back('\0');
  // The bounded limit goes in, so requests whose limits are bounded to the same number share one
  // entry.
  key += std::to_string(boundedLimit(limit));
  key.push_back('\0');
  key += includeSignature ? "true" : "false";
  return key;
}

std::optional<Json> cachedHeartbeats(frame::App& app, const std::string& key) {
  if (!app.availability) return std::nullopt;
  State& st = *app.availability;
  std::lock_guard lock(st.heartbeatsCacheMu);
  auto it = st.heartbeatsCache.find(key);
  if (it == st.heartbeatsCache.end() || !it->second.Payload) return std::nullopt;
  // An entry that expires exactly now counts as expired. It is left in the map, where a later
  // store replaces it or storeHeartbeats prunes it.
  if (it->second.ExpiresAt <= chr::system_clock::now()) return std::nullopt;
  return *it->second.Payload;
}

void storeHeartbeats(frame::App& app, const std::string& key, const Json& body) {
  if (!app.availability) return;
  State& st = *app.availability;
  const auto now = chr::system_clock::now();
  // Built before the lock is taken, to keep the time under the mutex short.
  frame::hotMapCacheEntry entry{now + chr::duration_cast<chr::system_clock::duration>(heartbeatsCacheTTL()), body};
  std::lock_guard lock(st.heartbeatsCacheMu);
  if (st.heartbeatsCache.size() >= kHeartbeatsCacheMaxEntries) {
    std::erase_if(st.heartbeatsCache, [now](const auto& kv) { return kv.second.ExpiresAt <= now; });
    if (st.heartbeatsCache.size() >= kHeartbeatsCacheMaxEntries) st.heartbeatsCache.clear();
  }
  st.heartbeatsCache.insert_or_assign(key, std::move(entry));
}

void invalidateHeartbeatsCache(frame::App& app) {
  if (!app.availability) return;
  State& st = *app.availability;
  decltype(st.heartbeatsCache) dropped;
  {
    std::lock_guard lock(st.heartbeatsCacheMu);
    // The swap empties the cache under the lock, and the old entries are destroyed when dropped
    // goes out of scope, after the lock is released.
    dropped.swap(st.heartbeatsCache);
  }
}

bool enqueueHeartbeatFlush(frame::App& app, const NodeHeartbeat& h) {
  if (!app.availability || !app.hotPool() || !heartbeatsAsyncFlushEnabled()) return false;
  State& st = *app.availability;
  std::lock_guard lock(st.heartbeatFlushMu);
  // Closed until the worker starts and again from its last pass on. A heartbeat queued while
  // closed would have no pass to write it, so the caller is told to write it.
  if (!st.heartbeatFlushOpen) return false;
  putPendingLocked(st, h);
  scheduleLocked(st, heartbeatsFlushCoalesce());
  return true;
}

std::optional<std::string> pendingHeartbeatNode(frame::App& app, const std::string& heartbeatID) {
  if (!app.availability) return std::nullopt;
  State& st = *app.availability;
  std::lock_guard lock(st.heartbeatFlushMu);
  auto it = st.heartbeatFlushPending.find(heartbeatID);
  if (it == st.heartbeatFlushPending.end()) return std::nullopt;
  return it->second.Heartbeat.NodeID;
}

int64_t flushPendingHeartbeats(frame::App& app, AvailabilityRewardStore& store) {
  if (!app.availability) return 0;
  State& st = *app.availability;
  std::vector<NodeHeartbeat> taken;
  {
    // The lock covers the taking and not the writes, so requests can go on queuing while the store
    // is slow.
    std::lock_guard lock(st.heartbeatFlushMu);
    taken = takePendingLocked(st);
  }
  if (taken.empty()) return 0;
  st.heartbeatFlushPasses.fetch_add(1, std::memory_order_relaxed);
  passResult pass = writeHeartbeats(store, taken);
  if (!pass.failed.empty()) {
    std::lock_guard lock(st.heartbeatFlushMu);
    // A heartbeat of the same id that came during the pass is newer: it stays.
    for (auto& h : pass.failed) {
      if (!st.heartbeatFlushPending.contains(h.HeartbeatID)) putPendingLocked(st, std::move(h));
    }
    // If a heartbeat queued during the pass has already set a due time, that one stands and the
    // failed writes go along with it, for example after 250 ms and not after the 1 s retry delay.
    scheduleLocked(st, heartbeatsFlushRetry());
  }
  log::debug("heartbeat async flush pass",
             {{"written", pass.written}, {"failed", static_cast<int64_t>(pass.failed.size())}});
  return pass.written;
}

void startHeartbeatFlushWorker(frame::App& app) {
  if (!app.availability || !app.hotPool()) return;
  {
    std::lock_guard lock(app.availability->heartbeatFlushMu);
    app.availability->heartbeatFlushOpen = true;
  }
  app.startWorker("heartbeat async flush", [&app](std::stop_token stop) {
    State& st = *app.availability;
    SQLAvailabilityRewardStore store(*app.hotPool());
    while (true) {
      {
        std::unique_lock lock(st.heartbeatFlushMu);
        // Returns when a pass is scheduled or a stop is requested. A pass scheduled before the
        // worker got here is seen at once through the flag, so its notification need not be
        // caught.
        st.heartbeatFlushWake.wait(lock, stop, [&] { return st.heartbeatFlushScheduled; });
        if (stop.stop_requested()) break;
        const auto due = st.heartbeatFlushDue;
        // The predicate is constantly false, so a notification does not cut the delay short; the
        // due time or a stop request ends the wait.
        st.heartbeatFlushWake.wait_until(lock, stop, due, [] { return false; });
        if (stop.stop_requested()) break;
      }
      // Called after the lock's scope has closed, because the pass locks the same mutex itself.
      flushPendingHeartbeats(app, store);
    }
    // The last pass: what is pending now was answered 202, so it is written
    // before the pools close; later heartbeats are written by their requests.
    std::vector<NodeHeartbeat> taken;
    {
      std::lock_guard lock(st.heartbeatFlushMu);
      // Closing and taking happen under one lock, so no heartbeat can slip in between and be left
      // behind.
      st.heartbeatFlushOpen = false;
      taken = takePendingLocked(st);
    }
    const uint64_t dropped = st.heartbeatFlushDropped.load(std::memory_order_relaxed);
    if (taken.empty() && dropped == 0) return;
    // No pass follows this one, so failed writes are counted in the log line and not put back.
    passResult pass = writeHeartbeats(store, taken);
    log::info("heartbeat async flush at stop",
              {{"written", pass.written},
               {"failed", static_cast<int64_t>(pass.failed.size())},
               {"dropped_total", static_cast<int64_t>(dropped)}});
  });
}

}  // namespace meshd::availability
