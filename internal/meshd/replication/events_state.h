// What the network event channel, the sync event worker and projection repair
// keep in process memory, each field under the lock named beside it; none of
// it survives a restart.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/env.h"
#include "platform/context.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::replication {

// One-shot tasks that run once their delay has passed, each on a thread of its
// own, so that a slow wakeup broadcast never holds a peer's pull back. The
// timer thread is a background task of the App, started on first use; when
// the App stops it, it stops and joins the task threads still running.
class relayDelayedTasks {
 public:
  using Task = std::function<void(std::stop_token)>;
  void after(frame::App& app, frame::Duration delay, Task task);

 private:
  void loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, Task> due_;  // guarded by mu_
  bool started_ = false;                                            // guarded by mu_
};

// One waiting events pull: what it asked for and its answer, kept open. The
// waiting pulls are state like the timers above; their timer thread and
// answers are sync/events_long_poll.cpp, which reads the log for them.
struct relayEventsLongPoll {
  platform::http::Deferred answer;
  std::vector<std::string> domains;
  std::map<std::string, int64_t> cursors;
  int64_t limit = 0;
  int64_t maxBytes = 0;
  std::string headHash;
  frame::Instant start{};
  std::chrono::steady_clock::time_point waitStart{};
  std::chrono::steady_clock::time_point deadline{};
  // The highest id of the log at its last read, and when that was.
  int64_t seen = -1;
  std::chrono::steady_clock::time_point lastRead{};
};

class relayEventsLongPolls {
 public:
  // Takes the poll when there is room and the node is not draining; false
  // leaves it (and its answer) with the caller, which answers at once.
  bool park(frame::App& app, relayEventsLongPoll& poll);
  // Waiting polls at this moment.
  size_t waiting() const;

 private:
  void loop(frame::App& app, std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<relayEventsLongPoll> polls_;  // guarded by mu_
  bool started_ = false;                    // guarded by mu_
};

// The network events that this node pulled from the peer of that base URL,
// carried into its log; answers the apply summary.
// The summary's index of the first item that may still apply later (absent
// when none waits): the reader's head moves up to that item, not past it.
inline constexpr std::string_view kRelayEventsWaitingFrom = "waiting_from";
using relayNetworkEventsApply = std::function<platform::json::Json(
    frame::App&, const platform::Context&, const platform::json::Json& items, std::string_view peerBaseURL)>;

struct relayEventsState {
  std::mutex syncWakeupMu;
  bool syncWakeupScheduled = false;  // guarded by syncWakeupMu
  // Peer base URLs with a pending wakeup pull; guarded by State::syncPullMu.
  std::unordered_set<std::string> syncPullScheduled;
  // Peer base URLs a background anti-entropy run is pulling now; guarded by
  // State::syncPullMu. A second run of the same peer would apply the same
  // pages again.
  std::unordered_set<std::string> antiEntropyRunning;

  // Sampling key to the time of the last run row stored under it; one key per
  // sync peer and status, so bounded by the peer list.
  std::mutex antiEntropyHistoryMu;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> antiEntropyLastPersist;

  std::mutex syncMaintenanceMu;
  std::optional<std::chrono::steady_clock::time_point> syncLastMaintenance;  // guarded by syncMaintenanceMu
  // When the sync event worker last found a peer's log ahead of this node's
  // (steady clock, nanoseconds; 0 never): a record an event waits for may be
  // in that backlog.
  std::atomic<int64_t> syncLastBehind{0};
  // When a pull of a peer's sync log last took everything the peer held, by
  // the peer's stable id: the steady-clock time its last page was asked for.
  // Bounded by the peer list; guarded by syncCaughtUpMu.
  std::mutex syncCaughtUpMu;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> syncCaughtUpAt;
  // Set when a peer's head was seen above this node's (a wakeup, a network
  // events pull with more to take): the sync event worker pulls at once
  // rather than at the end of its interval.
  std::mutex syncPullWantedMu;
  std::condition_variable_any syncPullWantedCv;
  bool syncPullWanted = false;  // guarded by syncPullWantedMu

  std::mutex syncProjectionRepairMu;
  std::string syncProjectionCursorAt;  // guarded by syncProjectionRepairMu; "" = zero
  std::string syncProjectionCursorID;  // guarded by syncProjectionRepairMu
  // With room for one candidate, conflicts and the window take turns.
  bool syncProjectionConflictTurn = false;  // guarded by syncProjectionRepairMu
  // The financial-gap scan reads the settlement events stored from this time
  // on ("" = all of them); guarded by syncProjectionRepairMu.
  std::string syncFinancialGapScanFrom;

  relayDelayedTasks timers;
  // The events pulls waiting for events, bounded, with their timer thread.
  relayEventsLongPolls longPolls;

  // Installed before serving, read only afterwards.
  relayNetworkEventsApply eventsApply;
  std::function<void(frame::App&)> requestWakeup;
};

}  // namespace meshd::replication
