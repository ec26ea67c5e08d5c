// Long polls of the events pull that wait without a handler thread: the
// answer is deferred and one timer thread of the App finishes it when events
// arrive in the log, the wait ends or the node drains. Their number is bounded
// so that waiting pulls never crowd out the requests that do the work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/replication/events_state.h"
#include "platform/http/response_writer.h"

namespace meshd::replication {

// Long polls waiting at one time; a pull beyond them answers at once.
inline constexpr size_t kRelayEventsMaxLongPolls = 64;
// How often the waiting polls look for new events in the log, and how often a
// poll is read again anyway (rows held back by running writers settle without
// a new id).
inline constexpr std::chrono::milliseconds kRelayEventsLongPollCheck{50};
inline constexpr std::chrono::milliseconds kRelayEventsLongPollReread{500};
// A parked poll is left alone this long, so that its handler's own frame (the
// route metrics read the answer's headers) has returned before this thread
// writes the answer.
inline constexpr std::chrono::milliseconds kRelayEventsLongPollSettle{20};

// Writes the pull's answer for the items read: 200 with the page, or 204.
void writeRelayEventsPullAnswer(platform::http::ResponseWriter& w, const std::vector<std::string>& domains,
                                const std::map<std::string, int64_t>& cursors, int64_t limit,
                                int64_t maxBytes, const std::string& headHash,
                                std::vector<platform::json::Json> items, frame::Instant start);

}  // namespace meshd::replication
