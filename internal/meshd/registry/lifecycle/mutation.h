// The frame every registry change passes: the mutation mode of the two
// switches, the guard (refuse, dev bypass, or the owner's signed request), the
// append of registry entries to the system chain and the error answers.
#pragma once

#include <string>
#include <string_view>

#include "meshd/chain/entry.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::registry {

using Json = platform::json::Json;

inline constexpr std::string_view kRegistryModeDisabled = "disabled";
inline constexpr std::string_view kRegistryModeDev = "enabled_dev";
inline constexpr std::string_view kRegistryModeSignatureGuarded = "signature_guarded";

// RELAY_REGISTRY_MUTATIONS_ENABLED and RELAY_REGISTRY_DEV_MODE, read at each call.
std::string registryMutationMode();
// {"mutation_mode", "verification_status", "settlement_status", "approval"}.
Json registryReadMeta();
// The list answer without a registry store, with an empty list under listKey.
Json registryListUnavailablePayload(std::string_view listKey);

struct RegistryGuardResult {
  std::string Mode;
  std::string VerificationStatus;
  std::string SettlementStatus;
  std::string SignerWalletID;
};

// Nothing when the guard has answered (mutations disabled, or a refused
// signature); else what the mutation proceeds with.
std::optional<RegistryGuardResult> registryMutationGuard(frame::App& app, platform::http::ResponseWriter& w,
                                                         const platform::http::Request& req, const Json& body,
                                                         frame::Instant start);
// The signature-guarded branch of the guard.
std::optional<RegistryGuardResult> verifyRegistryMutationSignature(frame::App& app,
                                                                   platform::http::ResponseWriter& w,
                                                                   const platform::http::Request& req,
                                                                   const Json& body, frame::Instant start);

// One registry entry on the system chain (which writes its replication event
// in the same transaction).
platform::Result<chain::SystemChainEntry> appendNetworkRegistryEntry(frame::App& app,
                                                                     const platform::Context& ctx,
                                                                     std::string_view entryType,
                                                                     const Json& payload, int64_t createdAt,
                                                                     std::string_view signerWalletID);

// {"status": "error", "error_code", "message"} with the legacy-compatible writer.
void writeRegistryError(platform::http::ResponseWriter& w, int status, std::string_view code,
                        std::string_view message, frame::Instant start);
void writeRegistrySignatureError(platform::http::ResponseWriter& w, const platform::Error& err,
                                 frame::Instant start);
void writeRegistryMutationError(platform::http::ResponseWriter& w, const platform::Error& err,
                                frame::Instant start);

}  // namespace meshd::registry
