/*
 * Takes a service join from request to 201 answer: forwarding, guard, record, duplicate check,
 * fee, chain entry, then the two store writes. The later steps each write their own error and
 * return, so the code after them can rely on their result. The service record gathers fee status,
 * transaction id and entry hash on the way, which fixes the order of the steps.
 */
#include "meshd/registry/lifecycle/service_join.h"

#include <chrono>

#include "meshd/frame/timefmt.h"
#include "meshd/registry/lifecycle/forward.h"
#include "meshd/registry/lifecycle/join_fee.h"
#include "meshd/registry/lifecycle/mutation.h"
#include "meshd/registry/lifecycle/node_join.h"
#include "meshd/registry/records.h"

namespace meshd::registry {

using Json = platform::json::Json;

namespace {

using frame::unixNow;

}  // namespace

void handleNetworkServiceJoin(frame::App& app, platform::http::ResponseWriter& w,
                              platform::http::Request& req, const Json& body, frame::Instant start) {
  if (forwardRegistryMutationIfRequired(app, w, req, body, start)) return;
  auto guard = registryMutationGuard(app, w, req, body, start);
  // An empty guard ends the handler with no answer written here, unlike the failures below.
  if (!guard) return;
  auto store = networkRegistryStore(app);
  if (!store) {
    writeRegistryError(w, 503, "REGISTRY_STORE_UNAVAILABLE", "network registry store unavailable", start);
    return;
  }
  // One 15-second context covers everything from building the record to the last store write, so a
  // slow step leaves less time for those after it.
  auto ctx = platform::Context().with_timeout(std::chrono::seconds(15));
  const int64_t now = unixNow();
  auto candidate = serviceRecordFromPayload(app, ctx, body, now, guard->Mode);
  if (!candidate) {
    writeRegistryMutationError(w, candidate.error(), start);
    return;
  }
  NetworkServiceRecord service = std::move(*candidate);
  // Here a successful lookup is the refusal. Only the not-found error lets the join go on: any
  // other failure does not prove the id is free. The check stands before the fee so that a
  // duplicate found here is not charged.
  if (auto existing = store->GetService(ctx, service.ServiceID); existing) {
    writeRegistryError(w, 409, "REGISTRY_DUPLICATE_SERVICE", kErrNetworkServiceAlreadyExists, start);
    return;
  } else if (!isRegistryError(existing.error(), kErrNetworkServiceNotFound)) {
    writeRegistryMutationError(w, existing.error(), start);
    return;
  }

  std::string settlementStatus = guard->SettlementStatus;
  // In other modes nothing is settled here: the record keeps the fee status it was built with and
  // the answer reports the guard's settlement status.
  if (guard->Mode == kRegistryModeSignatureGuarded) {
    auto fee = settleRegistryJoinFee(app, ctx, "service", service.ServiceID, service.OwnerWalletID,
                                     service.JoinFeeUnits);
    if (!fee) {
      writeRegistryJoinFeeError(w, fee.error(), start);
      return;
    }
    service.JoinFeeStatus = "paid_to_devfund";
    service.JoinFeeTxHash = fee->TxID;
    settlementStatus = "paid_to_devfund";
  }
  // The record is serialized after the fee fields are set, so the entry carries the transaction
  // id. The entry's own hash exists only once it is appended, so it reaches the stored row and the
  // answer but not the entry.
  auto entry = appendNetworkRegistryEntry(app, ctx, "SERVICE_JOIN_REQUEST",
                                          Json::obj({{"service", serviceRecordJSON(service)}}), now,
                                          guard->SignerWalletID);
  if (!entry) {
    writeRegistryMutationError(w, entry.error(), start);
    return;
  }
  service.SystemEntryHash = entry->EntryHash;
  // Built before either row is written, so a failure to build it leaves no service row behind.
  auto challenge = newRegistryChallenge("service", service.ServiceID, service.BaseURL, now);
  if (!challenge) {
    writeRegistryMutationError(w, challenge.error(), start);
    return;
  }
  if (auto st = store->UpsertService(ctx, service); !st) {
    writeRegistryMutationError(w, st.error(), start);
    return;
  }
  if (auto st = store->CreateChallenge(ctx, *challenge); !st) {
    writeRegistryMutationError(w, st.error(), start);
    return;
  }
  // Moved only after CreateChallenge has read it; the store does not keep this field, it is there
  // for the answer.
  service.Challenge = std::move(*challenge);
  frame::writeLegacyCompatibleJSON(w, 201,
                                   Json::obj({{"status", "ok"},
                                              {"service", serviceRecordJSON(service)},
                                              {"entry_hash", entry->EntryHash},
                                              {"verification_status", guard->VerificationStatus},
                                              {"settlement_status", settlementStatus},
                                              {"join_fee_status", service.JoinFeeStatus}}),
                                   start);
}

}  // namespace meshd::registry
