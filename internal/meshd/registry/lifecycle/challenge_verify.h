// The ownership challenge of a joined node or service: fetch its document from
// the challenge's address, check the registered key's signature over it, and
// mark the target verified; and the verify routes that run these in order.
#pragma once

#include <string>
#include <string_view>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/registry/nodes.h"
#include "meshd/registry/lifecycle/target_fetch.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::registry {

struct registryChallengeHTTPPayload {
  std::string TargetType;
  std::string TargetID;
  std::string OwnerWalletID;
  std::string ChallengeToken;
  std::string Signature;
};

// What the caller is told of a fetch that failed on the way (address refused,
// connection, TLS, size, decoding); the detail goes to the log only.
inline constexpr std::string_view kErrChallengeFetchFailed = "challenge endpoint could not be fetched";

// GET of the challenge's https address under the registry fetch rule
// (fetchRegistryTarget): the body capped at 64 KiB, the whole exchange at 5 s.
platform::Result<registryChallengeHTTPPayload> verifyRegistryHTTPChallenge(
    const platform::Context& ctx, const RegistryChallengeRecord& challenge);

platform::Status verifyRegistryChallengeSignature(frame::App& app, const platform::Context& ctx,
                                                  NetworkRegistryStore& store,
                                                  const RegistryChallengeRecord& challenge,
                                                  const registryChallengeHTTPPayload& document);

// challenge_status "verified" and updated_at; the status becomes
// approval_pending only from pending or challenge_failed.
platform::Status markRegistryChallengeVerified(const platform::Context& ctx, NetworkRegistryStore& store,
                                               std::string_view targetType, std::string_view targetID,
                                               int64_t verifiedAt);

// POST /network/node/challenge/verify and /network/service/challenge/verify.
void handleNetworkNodeChallengeVerify(frame::App& app, platform::http::ResponseWriter& w,
                                      platform::http::Request& req, const platform::json::Json& body,
                                      frame::Instant start);
void handleNetworkServiceChallengeVerify(frame::App& app, platform::http::ResponseWriter& w,
                                         platform::http::Request& req, const platform::json::Json& body,
                                         frame::Instant start);

}  // namespace meshd::registry
