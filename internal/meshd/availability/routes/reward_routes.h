// The availability and reward epoch routes: read-only listings, the local
// POST-only finalize of a day's reward epochs, and the shared reward summary.
#pragma once

#include <vector>

#include "meshd/availability/records.h"
#include "meshd/availability/summaries.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::availability {

// Takes no day, and is the one listing here whose answer carries a summary.
void handleNetworkAvailability(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start);
void handleNetworkAvailabilityEpochs(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                                     frame::Instant start);
// The day is the rest of the path after the prefix; a "day" in the payload has no effect, unlike
// in the route above.
void handleNetworkAvailabilityEpochDetail(frame::App& app, platform::http::ResponseWriter& w,
                                          const platform::http::Request& req, frame::Instant start);
// Answers 200 with zero totals when the store can't be read, so check "source" before trusting the
// numbers.
void handleNetworkRewardEpochs(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                               frame::Instant start);
void handleNetworkRewardEpochDetail(frame::App& app, platform::http::ResponseWriter& w,
                                    const platform::http::Request& req, frame::Instant start);
// Answers 202 when finalized, 409 while the billing day isn't ready and 500 when the calculation
// fails otherwise.
void handleNetworkRewardEpochFinalize(frame::App& app, platform::http::ResponseWriter& w,
                                      const platform::http::Request& req, frame::Instant start);

}  // namespace meshd::availability
