// The challenge token file (written by onboarding, read every cycle) and the
// challenge proof file that the node's meshd serves to a checking relay.
#pragma once

#include <sys/types.h>

#include <string>

#include "config.h"
#include "identity.h"
#include "platform/json/value.h"
#include "signer.h"

namespace warden {

inline constexpr const char* kTokenFormError = "node challenge token must be 48 hexadecimal characters";

bool validChallengeToken(std::string_view token);

// The lower-case token of the file; NotFound when the file does not exist.
platform::Result<std::string> readChallengeToken(const std::string& path);

// Compact JSON and a line feed, through a temporary file and one rename, then
// the directory flushed.
platform::Status writeJSONAtomically(const std::string& path, const platform::json::Json& value, mode_t mode);

// The text through a temporary file and one rename.
platform::Status writeTextAtomically(const std::string& path, const std::string& text, mode_t mode);

// Reads the token, signs the proof with the signer and writes it; gives the token.
platform::Result<std::string> writeChallengeProof(const platform::Context& ctx, const protocolSigner& signer,
                                                  const agentConfig& config, const nodeIdentity& identity);

// Trimmed and lower-cased; written with a line feed, mode 0640.
platform::Status writeChallengeToken(const std::string& path, std::string_view token);

}  // namespace warden
