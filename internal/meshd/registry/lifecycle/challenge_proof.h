// GET /.well-known/orvek/node-challenge: the ownership proof that the node
// agent writes into a file beside meshd, served only when it is well formed.
// meshd neither writes the file nor checks its signature.
#pragma once

#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::registry {

struct nodeChallengeProof {
  std::string TargetType;
  std::string TargetID;
  std::string OwnerWalletID;
  std::string ChallengeToken;
  std::string Signature;
};

// Read afresh on every call: a regular file of 1 to 16384 bytes with one JSON
// object of exactly the five keys and nothing after it but white space.
platform::Result<nodeChallengeProof> readNodeChallengeProof(std::string_view path);
bool validNodeChallengeProof(std::string_view targetType, std::string_view targetID,
                             std::string_view ownerWalletID, std::string_view challengeToken,
                             std::string_view signature);

// 200 with the proof, else the one 404 body for every failure.
void handleNodeChallenge(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req);

}  // namespace meshd::registry
