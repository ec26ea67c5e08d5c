// The node agent: its HTTPS client, the loop that keeps the challenge proof
// in step with the token and sends one signed heartbeat per cycle to every
// relay it finds, and the bounded reading of relay replies.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config.h"
#include "identity.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "signer.h"

namespace warden {

inline constexpr std::size_t kBoundedReplyBytes = 262145;

// At most this many bytes of a text a relay sent go into an error or a log line.
inline constexpr std::size_t kLoggedReplyBytes = 256;

// The text cut to kLoggedReplyBytes on a UTF-8 boundary, with "..." and the
// full length when cut: a hostile relay's reply cannot flood the log.
std::string clipReplyText(std::string_view text);

// The first JSON value of a body read through the bounded limit. An object
// (or null, read as an empty object), else a decoding error.
platform::Result<platform::json::Json> decodeBoundedJSON(const platform::http::ClientResponse& reply);

// Field readers of a decoded reply: a named field of the wrong JSON type is
// skipped and remembered, so that the decoding reports an error once the
// remaining fields are read.
struct replyFields {
  const platform::json::Json* obj = nullptr;
  bool typeError = false;
  std::string text(std::string_view key);
  int64_t integer(std::string_view key);
  const platform::json::Json* object(std::string_view key);
  const platform::json::Json* list(std::string_view key);
};

class nodeAgent {
 public:
  nodeAgent(const protocolSigner& signer, agentConfig config, nodeIdentity identity);

  // Until the context ends; never fails.
  void run(const platform::Context& ctx);

  std::vector<std::string> discoverRelays(const platform::Context& ctx);

  // One GET or POST of the agent's client, under its time limit.
  platform::Result<platform::http::ClientResponse> exchange(const platform::Context& ctx,
                                                            const std::string& method, const std::string& url,
                                                            const std::string& body,
                                                            platform::http::Headers headers,
                                                            std::uint64_t maxBytes);

  // Part of onboarding; defined in onboarding.cpp.
  platform::Status onboard(const platform::Context& ctx, const protocolSigner& ownerSigner,
                           std::ostream& out);

  const agentConfig& config() const { return config_; }
  const nodeIdentity& identity() const { return identity_; }
  const protocolSigner& signer() const { return signer_; }

 private:
  void refreshChallengeProof(const platform::Context& ctx);
  void publishHeartbeat(const platform::Context& ctx);
  struct readiness {
    std::string status;
    int64_t latencyMS = 0;
  };
  readiness readinessStatus(const platform::Context& ctx);
  platform::Result<platform::json::Json> signedHeartbeat(const platform::Context& ctx,
                                                         const readiness& ready);
  platform::Status postHeartbeat(const platform::Context& ctx, const std::string& relay,
                                 const std::string& payload);

  const protocolSigner& signer_;
  agentConfig config_;
  nodeIdentity identity_;
  std::unique_ptr<platform::http::Client> client_;
  std::mutex challengeMu_;
  std::string challengeKey_;
};

}  // namespace warden
