// Signed votes that peers hand in: ledger round votes, committee batch votes and
// storage nodes' data-availability votes. A vote counts only when its
// "signature" (hex or base64url ML-DSA-65) verifies against the key the
// registry holds for its signer, unless peer signatures are switched off.
//
// The signed text binds the kind of vote, the signer and every other field of
// the vote: OrvekRelayVoteV1|kind=<kind>|signer=<id>|payload_sha3=<hex>, where
// the hash is the canonical hash of the vote object without "signature".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/traffic/mldsa_verify.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::rounds {

inline constexpr std::string_view kLedgerRoundVote = "ledger_round";
inline constexpr std::string_view kLedgerBatchVote = "ledger_batch";
inline constexpr std::string_view kDataAvailabilityVote = "data_availability";

// The text a vote's signer signs; fails only for a vote without a canonical
// JSON form (a fractional number).
platform::Result<std::string> relayVoteSigningText(std::string_view kind, std::string_view signerID,
                                                   const platform::json::Json& vote);

// The ML-DSA-65 keys of a registered storage node (verified, not removed or blocked).
platform::Result<std::vector<traffic::Bytes>> storageNodeSignKeys(frame::App& app,
                                                                  const platform::Context& ctx,
                                                                  std::string_view nodeID);

// Whether the vote may be stored: true when peer signatures are not enforced,
// else when its signature verifies against one of the signer's keys. A missing
// key, a malformed signature, a failed lookup or an unavailable verifier are
// all "no".
bool relayVoteAccepted(frame::App& app, const platform::Context& ctx, std::string_view kind,
                       std::string_view signerID, const platform::Result<std::vector<traffic::Bytes>>& keys,
                       const platform::json::Json& vote);

}  // namespace meshd::rounds
