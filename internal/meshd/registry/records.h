// The JSON forms of the registry records (answers and system-chain payloads),
// the rules on registry addresses and capability lists, the join identity of a
// node and the issue of a new ownership challenge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/registry/nodes.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::registry {

using Json = platform::json::Json;

// The eleven node status words, and whether a text is one of them.
inline constexpr std::string_view kNodeStatuses[] = {
    "pending", "challenge_failed", "challenge_verified", "approval_pending", "syncing",
    "active",  "paused",           "draining",           "offline",          "removed",
    "blocked"};
bool isNetworkNodeStatus(std::string_view status);

// Records as JSON, fields in record order; keys marked optional are left out
// when empty (absent, false).
Json nodeRecordJSON(const NetworkNodeRecord& n);
Json serviceRecordJSON(const NetworkServiceRecord& s);
Json challengeRecordJSON(const RegistryChallengeRecord& c);
Json tombstoneJSON(const NetworkBlocklistTombstone& t);

// A node record from its JSON form: unknown keys are ignored, a missing or
// null key leaves the field empty, a value of the wrong kind fails.
platform::Result<NetworkNodeRecord> nodeRecordFromJSON(const Json& v);
platform::Result<RegistryChallengeRecord> challengeRecordFromJSON(const Json& v);

// A list of loose values: texts and numbers (their decimal text), trimmed,
// blanks and other kinds dropped; anything else gives an empty list.
std::vector<std::string> stringListFromAny(const Json& v);

// The lower-cased host (with its port) of an address with or without scheme,
// minus one trailing dot; empty for empty input.
std::string registryRecordHost(std::string_view address);
// An https URL with a host.
bool validateRegistryURL(std::string_view text);

// 2n lower-case hex digits from n secure random bytes.
platform::Result<std::string> randomHex(std::size_t n);

// A pending challenge of one hour at base URL's well-known document
// ("service-challenge" for services, "node-challenge" otherwise).
platform::Result<RegistryChallengeRecord> newRegistryChallenge(std::string_view targetType,
                                                               std::string_view targetID,
                                                               std::string_view baseURL, int64_t now);

// The join identity of a node: id, type, wallets, key, fingerprint, the two
// URLs without trailing "/", versions and capabilities in their order.
Json registryNodeJoinIdentity(const NetworkNodeRecord& n);
// Both identities hash and the hashes are equal.
bool sameRegistryNodeJoinIdentity(const NetworkNodeRecord& stored, const NetworkNodeRecord& candidate);

}  // namespace meshd::registry
