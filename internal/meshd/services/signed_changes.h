// The signing texts of the service registry's changes. Each change that
// writes more than its old text names is signed over a "_v2" text: the old
// fields, then fields_sha256, the unpadded base64url SHA-256 of the
// sorted-key JSON of every field the change writes, so a signature can never
// be copied onto other content. The route and the replay on other relays
// build the same texts here. A revoke writes nothing beyond its text and
// keeps it; an allow or deny that sends no "official" may keep its old text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/services/mutation_error.h"
#include "meshd/services/signing.h"
#include "platform/context.h"

namespace meshd::services {

// The refusal of a change signed over its old text.
inline constexpr std::string_view kServiceRegistryLegacyTextRefused =
    "Signature covers the old signing text; sign the _v2 text with fields_sha256";

struct serviceRegistrySigningTexts {
  std::string Current;  // the "_v2" text
  std::string Legacy;   // the old text of the same change
};

// B64 of SHA-256 over the sorted-key JSON of the written fields.
std::string serviceRegistryFieldsDigest(const Json& written);

// The written fields of each change, taken from a record with the keys of
// the event payload (description null when empty; capabilities a list;
// metadata an object).
Json serviceRegistryServiceRegisterWritten(const Json& record);
Json serviceRegistryServiceUpdateWritten(const Json& record);
Json serviceRegistryAgentRegisterWritten(const Json& record);

serviceRegistrySigningTexts serviceRegistryServiceRegisterTexts(std::string_view serviceID,
                                                                std::string_view uid, std::string_view owner,
                                                                std::string_view profile, int64_t created,
                                                                const Json& record);
serviceRegistrySigningTexts serviceRegistryServiceUpdateTexts(std::string_view uid,
                                                              std::string_view serviceID,
                                                              std::string_view owner,
                                                              std::string_view profile, int64_t updated,
                                                              const Json& record);
serviceRegistrySigningTexts serviceRegistryAgentRegisterTexts(
    std::string_view uid, std::string_view agentID, std::string_view domain, std::string_view operatorWallet,
    std::string_view version, std::string_view profile, int64_t created, const Json& record);
// Allow or deny; the v2 text covers the official flag written.
serviceRegistrySigningTexts serviceRegistryAgentDecisionTexts(bool allow, std::string_view uid,
                                                              std::string_view agentID,
                                                              std::string_view owner, int64_t created,
                                                              bool official);

// Which text a signature verified over.
enum class serviceRegistrySignedText { Current, Legacy };

// Verifies the v2 text. When that fails and the signature verifies over the
// old text, the old text is taken only when legacyAllowed, else refused with
// kServiceRegistryLegacyTextRefused; any other failure is the check's.
svcResult<serviceRegistrySignedText> serviceRegistryVerifySignedChange(
    frame::App& app, const platform::Context& ctx, const serviceRegistrySigningTexts& texts,
    std::string_view signature, std::string_view publicKey, std::string_view code, bool legacyAllowed);

}  // namespace meshd::services
