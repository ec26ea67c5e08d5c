// Proof that an inter-relay request comes from the relay it names: the caller
// signs method, path, time and body hash with its node key (ML-DSA-65), and the
// receiver checks the time window, a replay cache and the signature against the
// key the network registry holds for that relay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/traffic/mldsa_verify.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"

namespace meshd::traffic {

inline constexpr std::string_view kPeerIdHeader = "X-Orvek-Peer-Id";
inline constexpr std::string_view kPeerTimestampHeader = "X-Orvek-Peer-Timestamp";
inline constexpr std::string_view kPeerSignatureHeader = "X-Orvek-Peer-Signature";
// Largest distance between the signed time and this node's clock, in seconds.
inline constexpr int64_t kPeerProofWindowSeconds = 60;

// OrvekPeerRequestV1|peer=<id>|method=<METHOD>|path=<path and query>|timestamp=<s>|body_sha3=<hex>.
std::string peerRequestSigningText(std::string_view peerID, std::string_view method,
                                   std::string_view pathAndQuery, int64_t timestamp, std::string_view body);

// The three headers of a signed peer request.
struct PeerRequestHeaders {
  std::string peerID;
  std::string timestamp;
  std::string signature;  // lower-case hex

  void applyTo(platform::http::Headers& headers) const;
};

// Signs a peer request with the node's ML-DSA-65 key: the 4032-byte secret key
// or its 32-byte seed. Fails (InvalidArgument) for a key of any other size.
platform::Result<PeerRequestHeaders> signPeerRequest(ByteView secretKey, std::string_view peerID,
                                                     std::string_view method, std::string_view pathAndQuery,
                                                     int64_t timestamp, std::string_view body);

// Signatures accepted within the time window, kept until the window they were
// signed for has passed. Bounded: when full of live entries it accepts nothing
// new rather than forget one that could still be replayed.
class PeerReplayCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 1u << 16;

  enum class Remember { Added, Seen, Full };

  explicit PeerReplayCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Whether the signature was accepted before and may still be replayed at now.
  bool seen(const std::string& signatureKey, int64_t nowUnix);
  // Records the signature until expiresAtUnix, unless it is already there.
  Remember remember(const std::string& signatureKey, int64_t expiresAtUnix, int64_t nowUnix);
  std::size_t size();

 private:
  std::mutex mu_;
  std::size_t capacity_;
  std::unordered_map<std::string, int64_t> expiry_;
};

enum class PeerProofVerdict {
  Accepted,
  MissingProof,          // no timestamp or signature header
  BadTimestamp,          // not a decimal number of seconds
  StaleTimestamp,        // outside the window
  BadSignatureEncoding,  // not hex
  Replayed,
  UnknownPeer,  // no verified relay of the registry has that id
  SignatureInvalid,
  VerifierUnavailable,  // lattix or the replay cache could not be used
  LookupFailed,         // the registry could not be read
  ReplayCacheFull,
};
std::string_view peerProofVerdictText(PeerProofVerdict v);

// The ML-DSA-65 keys (bytes) of the registry's relays whose normalised base URL
// gives this peer id, among those whose ownership challenge was verified and that
// are neither removed nor blocked.
platform::Result<std::vector<Bytes>> registeredRelaySignKeys(frame::App& app, const platform::Context& ctx,
                                                             std::string_view peerID);

// Checks the proof of one request that names peerID, at the given time.
PeerProofVerdict checkPeerRequestProof(frame::App& app, const platform::Context& ctx,
                                       const platform::http::Request& req, std::string_view peerID,
                                       int64_t nowUnix);

// The proof hook of frame::relayPeerID, bound to the App (which must outlive it).
frame::RelayPeerProof relayPeerProof(frame::App& app);
// frame::relayPeerID with this proof.
frame::RelayPeer relayPeerIDWithProof(frame::App& app, const platform::http::Request& req);

}  // namespace meshd::traffic
