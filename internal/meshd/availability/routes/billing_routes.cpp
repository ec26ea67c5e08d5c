/*
 * Serves storage-lease billing over HTTP: lists of epochs and charges, the finalize of a day, and
 * the answers about delete attestations. Reads get a store per request and fall back to an empty
 * 200 answer when the store is missing or the query fails. Finalize instead reports failures as
 * error statuses, and passes the admission gate, then the store and settings lookup, before the
 * calculator runs. The attestation handlers use no store.
 */
#include "meshd/availability/routes/billing_routes.h"

#include <chrono>
#include <string>

#include "meshd/availability/routes/answers.h"
#include "meshd/availability/billing_epochs.h"
#include "meshd/availability/reward_store.h"
#include "meshd/chain/settings.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/drain.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/timefmt.h"

namespace meshd::availability {

namespace {

namespace chr = std::chrono;

// Shared by the detail route and the finalize gate, which both strip it to reach the day. The
// trailing slash is needed, or the day would start with one.
constexpr std::string_view kEpochsPrefix = "/network/storage-lease/billing/epochs/";

// Has the same top-level fields as a successful list, so a reader can parse both alike. The zero
// amounts are placeholders: source, the billing status and billing_source_available tell this case
// from a day that has no charges. Amounts are text, while count is a number.
void writeStorageLeaseBillingUnavailable(platform::http::ResponseWriter& w, frame::Instant start) {
  frame::writeLegacyCompatibleJSON(
      w, 200,
      Json::obj({{"status", "ok"},
                 {"source", "availability_unavailable"},
                 {"epochs", Json::array()},
                 {"count", 0},
                 {"billing", Json::obj({{"status", "billing_source_unavailable"},
                                        {"billable_block_days", "0"},
                                        {"paid_block_days", "0"},
                                        {"unpaid_block_days", "0"},
                                        {"total_due_units", "0"},
                                        {"total_charged_units", "0"},
                                        {"settlement_status", "backend_unavailable"},
                                        {"billing_source_available", false}})}}),
      start);
}

void listEpochs(frame::App& app, platform::http::ResponseWriter& w, std::string_view day, frame::Instant start) {
  auto store = availabilityStore(app);
  if (!store) return writeStorageLeaseBillingUnavailable(w, start);
  auto epochs = store->ListStorageLeaseBillingEpochs(platform::Context().with_timeout(kAvailabilityReadDeadline), day);
  // A failed or timed-out read gets the same answer as a missing store, so the error's message
  // does not reach the client.
  if (!epochs) return writeStorageLeaseBillingUnavailable(w, start);
  Json list = Json::array();
  for (const auto& e : *epochs) list.push_back(billingEpochJSON(e));
  // The count comes from epochs, not from list, because list is moved from within the same
  // initializer. The summary likewise covers just the epochs returned by this read.
  frame::writeLegacyCompatibleJSON(w, 200,
                                   Json::obj({{"status", "ok"},
                                              {"source", availabilitySource(app)},
                                              {"epochs", std::move(list)},
                                              {"count", static_cast<int64_t>(epochs->size())},
                                              {"billing", storageLeaseBillingSummary(*epochs)}}),
                                   start);
}

}  // namespace

void handleNetworkStorageLeaseBillingEpochs(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                                            frame::Instant start) {
  // A payload without a day gives an empty text, which is passed to the store as the day.
  listEpochs(app, w, paramText(payload, "day"), start);
}

void handleNetworkStorageLeaseBillingEpochDetail(frame::App& app, platform::http::ResponseWriter& w,
                                                 const platform::http::Request& req, frame::Instant start) {
  // The prefix followed by D gives D. Unlike the payload's day in the list route, this text is not
  // trimmed, and a path without the prefix is used whole.
  std::string_view day = req.decoded_path;
  if (day.starts_with(kEpochsPrefix)) day.remove_prefix(kEpochsPrefix.size());
  listEpochs(app, w, day, start);
}

void handleNetworkStorageLeaseBillingFinalize(frame::App& app, platform::http::ResponseWriter& w,
                                              const platform::http::Request& req, frame::Instant start) {
  // The gate is filled by position, and nearly all its fields are string views, so two swapped
  // entries would still compile and send the wrong code or message. Keep the order of
  // finalizeGate. The switch defaults to false, so finalizing is off until the environment turns
  // it on.
  auto day = admitFinalize(w, req,
                           {kEpochsPrefix, "billing", "BILLING_FINALIZE_LOCAL_ONLY",
                            "storage lease billing finalize is accepted only from this host",
                            frame::envBool("RELAY_BILLING_MUTATIONS_ENABLED", false), "BILLING_MUTATIONS_DISABLED",
                            "storage lease billing mutations are disabled", "BILLING_FINALIZE_DAY_NOT_CLOSED"},
                           start);
  if (!day) return;
  // One context covers both the settings lookup and the finalize, so time spent on the first is
  // taken from the second.
  const platform::Context ctx = platform::Context().with_timeout(kAvailabilityFinalizeDeadline);
  auto write = writeStoreAndSettings(app, w, ctx, start);
  if (!write) return;
  // The calculator gets a bare pointer while write keeps ownership of the store, so write must
  // stay alive until the finalize has returned.
  StorageLeaseBillingCalculator calculator(write->Store.get());
  auto result = calculator.FinalizeBillingEpoch(ctx, *day, storageLeaseBillingSettingsFromState(write->State));
  // This test has to come before the general one, or a day that is not ready would be reported as
  // a 500. The separate 409 lets a caller tell a day that is not ready from a finalize that
  // failed.
  if (!result && isBillingDayNotReady(result.error())) {
    writeAvailabilityError(w, 409, "BILLING_FINALIZE_DAY_NOT_READY", result.error().message(), start);
    return;
  }
  if (!result) {
    writeAvailabilityError(w, 500, "BILLING_FINALIZE_FAILED", result.error().message(), start);
    return;
  }
  // The result is a pair: the epoch first, then its charges, both sent back so the caller sees
  // what the finalize produced without a second read.
  Json charges = Json::array();
  for (const auto& c : result->second) charges.push_back(chargeJSON(c));
  frame::writeLegacyCompatibleJSON(
      w, 202,
      Json::obj({{"status", "finalized"}, {"epoch", billingEpochJSON(result->first)}, {"charges", std::move(charges)}}),
      start);
}

void handleNetworkStorageLeaseBillingCharges(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                                             frame::Instant start) {
  // Used for a missing store and for a failed query alike. It keeps the charges and count fields
  // of the normal answer, so only source shows that the empty list is not a real result.
  auto unavailable = [&] {
    frame::writeLegacyCompatibleJSON(
        w, 200,
        Json::obj({{"status", "ok"}, {"source", "availability_unavailable"}, {"charges", Json::array()}, {"count", 0}}),
        start);
  };
  auto store = availabilityStore(app);
  if (!store) return unavailable();
  StorageLeaseBillingFilter filter;
  // epoch_day wins over day, and zk_id over coupon_id. Since paramText trims, an epoch_day of only
  // spaces counts as empty and the day is used instead.
  filter.Day = paramText(payload, "epoch_day");
  if (filter.Day.empty()) filter.Day = paramText(payload, "day");
  filter.ZKID = paramText(payload, "zk_id");
  if (filter.ZKID.empty()) filter.ZKID = paramText(payload, "coupon_id");
  // 100 is the default passed for a payload without a usable limit.
  filter.Limit = frame::intFromAny(frame::member(payload, "limit"), 100);
  auto charges = store->ListStorageLeaseDailyCharges(platform::Context().with_timeout(kAvailabilityReadDeadline), filter);
  if (!charges) return unavailable();
  Json list = Json::array();
  for (const auto& c : *charges) list.push_back(chargeJSON(c));
  frame::writeLegacyCompatibleJSON(w, 200,
                                   Json::obj({{"status", "ok"},
                                              {"source", availabilitySource(app)},
                                              {"charges", std::move(list)},
                                              {"count", static_cast<int64_t>(charges->size())}}),
                                   start);
}

// Answers without looking anything up: the list and the total are fixed at empty and zero. Only
// two values vary, the limit, which is echoed after boundedLimit, and mutations_enabled, which
// reads the same switch as the handler below.
void handleNetworkStorageDeleteAttestations(platform::http::ResponseWriter& w, const Json& payload,
                                            frame::Instant start) {
  frame::writeLegacyCompatibleJSON(
      w, 200,
      Json::obj({{"status", "ok"},
                 {"source", "storage_delete_attestation_guard"},
                 {"attestations", Json::array()},
                 {"count", 0},
                 {"pagination",
                  Json::obj({{"limit", boundedLimit(frame::intFromAny(frame::member(payload, "limit"), 100))},
                             {"total", 0}})},
                 {"guard", Json::obj({{"mutations_enabled",
                                       frame::envBool("RELAY_STORAGE_DELETE_ATTESTATIONS_ENABLED", false)},
                                      {"destructive_delete", false}})}}),
      start);
}

void handleNetworkStorageDeleteAttestation(platform::http::ResponseWriter& w, const Json& payload,
                                           frame::Instant start) {
  // Each branch refuses with a 403 and stores nothing; the order decides which reason is given.
  // With the switch off, the signature is not looked at. With it on, a missing or blank signature
  // is named first, and one that is present is not checked but gets the verifier refusal.
  if (!frame::envBool("RELAY_STORAGE_DELETE_ATTESTATIONS_ENABLED", false)) {
    writeAvailabilityError(w, 403, "STORAGE_DELETE_ATTESTATIONS_DISABLED",
                           "storage delete attestation mutations are disabled", start);
  } else if (paramText(payload, "signature").empty()) {
    writeAvailabilityError(w, 403, "STORAGE_DELETE_ATTESTATION_SIGNATURE_REQUIRED",
                           "storage delete attestation signature is required", start);
  } else {
    writeAvailabilityError(w, 403, "STORAGE_DELETE_ATTESTATION_VERIFIER_UNAVAILABLE",
                           "storage delete attestation verifier is not enabled", start);
  }
}

}  // namespace meshd::availability
