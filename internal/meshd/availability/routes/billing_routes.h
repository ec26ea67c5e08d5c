// The storage-lease billing routes (epoch list and detail, charge list, the
// operator's finalize of a closed day) and the delete-attestation guard.
#pragma once

#include <string_view>
#include <vector>

#include "meshd/availability/records.h"
#include "meshd/availability/summaries.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::availability {


void handleNetworkStorageLeaseBillingEpochs(frame::App& app, platform::http::ResponseWriter& w,
                                            const Json& payload, frame::Instant start);
void handleNetworkStorageLeaseBillingEpochDetail(frame::App& app, platform::http::ResponseWriter& w,
                                                 const platform::http::Request& req, frame::Instant start);
// POST only, from this host only, and only for a UTC day that has ended.
void handleNetworkStorageLeaseBillingFinalize(frame::App& app, platform::http::ResponseWriter& w,
                                              const platform::http::Request& req, frame::Instant start);
void handleNetworkStorageLeaseBillingCharges(frame::App& app, platform::http::ResponseWriter& w,
                                             const Json& payload, frame::Instant start);
void handleNetworkStorageDeleteAttestations(platform::http::ResponseWriter& w, const Json& payload,
                                            frame::Instant start);
void handleNetworkStorageDeleteAttestation(platform::http::ResponseWriter& w, const Json& payload,
                                           frame::Instant start);

}  // namespace meshd::availability
