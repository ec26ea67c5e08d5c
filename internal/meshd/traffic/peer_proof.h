// Proof that an inter-relay request comes from the relay it names and was meant
// for this node: the caller signs its own peer id, the receiver's peer id,
// method, path, time, a fresh nonce and the body hash with its node key
// (ML-DSA-65), and the receiver checks its own id, the time window, a replay
// cache of (peer, nonce) and the signature against the key the network
// registry holds for that relay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
inline constexpr std::string_view kPeerNonceHeader = "X-Orvek-Peer-Nonce";
inline constexpr std::string_view kPeerSignatureHeader = "X-Orvek-Peer-Signature";
// Largest distance between the signed time and this node's clock, in seconds.
inline constexpr int64_t kPeerProofWindowSeconds = 60;
// Random bytes of a nonce; it travels as twice as many lower-case hex digits.
inline constexpr std::size_t kPeerNonceBytes = 16;

// What a peer signature covers besides the body.
struct PeerRequestClaim {
  std::string_view peerID{};        // the calling relay
  std::string_view receiverID{};    // peer id of the base URL being called
  std::string_view method{};        // as sent
  std::string_view pathAndQuery{};  // the request target as sent
  int64_t timestamp = 0;            // Unix seconds
  std::string_view nonce{};         // 32 lower-case hex digits
};

// OrvekPeerRequestV2|peer=<id>|to=<receiver id>|method=<METHOD>|path=<path and
// query>|timestamp=<s>|nonce=<nonce>|body_sha3=<hex>.
std::string peerRequestSigningText(const PeerRequestClaim& claim, std::string_view body);

// Exactly 32 lower-case hex digits.
bool validPeerRequestNonce(std::string_view nonce);
// A nonce of fresh random bytes (RAND_bytes); fails when the generator cannot be used.
platform::Result<std::string> newPeerRequestNonce();

// The four headers of a signed peer request.
struct PeerRequestHeaders {
  std::string peerID;
  std::string timestamp;
  std::string nonce;
  std::string signature;  // lower-case hex

  void applyTo(platform::http::Headers& headers) const;
};

// A deterministic ML-DSA-65 signature (empty context) of the message by the
// 4032-byte secret key or its 32-byte seed.
platform::Result<Bytes> signMLDSA65(ByteView secretKey, ByteView message);

// Signs a peer request with the node's ML-DSA-65 key: the 4032-byte secret key
// or its 32-byte seed. Fails (InvalidArgument) for a key of any other size or a
// nonce that is not 32 lower-case hex digits.
platform::Result<PeerRequestHeaders> signPeerRequest(ByteView secretKey, const PeerRequestClaim& claim,
                                                     std::string_view body);

// (peer, nonce) pairs of accepted requests, kept until the window they were
// signed for has passed. Bounded: when full of live entries it accepts nothing
// new rather than forget one that could still be replayed.
class PeerReplayCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 1u << 16;

  enum class Remember { Added, Seen, Full };

  explicit PeerReplayCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The cache key of one peer's nonce.
  static std::string key(std::string_view peerID, std::string_view nonce);

  // Whether the key was accepted before and may still be replayed at now.
  bool seen(const std::string& key, int64_t nowUnix);
  // Records the key until expiresAtUnix, unless it is already there.
  Remember remember(const std::string& key, int64_t expiresAtUnix, int64_t nowUnix);
  std::size_t size();

 private:
  std::mutex mu_;
  std::size_t capacity_;
  std::unordered_map<std::string, int64_t> expiry_;
};

// What the registry must say of a relay before its word counts.
enum class PeerStanding {
  // Proved ownership of its base URL and is neither removed nor blocked.
  Registered,
  // Proved ownership and has status active: may change shared state such as
  // the network configuration and its votes.
  Active,
};

enum class PeerProofVerdict {
  Accepted,
  MissingProof,          // no timestamp, nonce or signature header
  BadTimestamp,          // not a decimal number of seconds
  StaleTimestamp,        // outside the window
  BadNonce,              // not 32 lower-case hex digits
  BadSignatureEncoding,  // not hex
  NoOwnPeerID,           // this node has no configured base URL to be addressed by
  Replayed,              // the peer used that nonce within the window
  UnknownPeer,           // no relay of the registry with the standing has that id
  SignatureInvalid,      // also a request signed for another receiver
  VerifierUnavailable,   // lattix or the replay cache could not be used
  LookupFailed,          // the registry could not be read
  ReplayCacheFull,
};
std::string_view peerProofVerdictText(PeerProofVerdict v);

// The ML-DSA-65 keys (bytes) of the registry's relays whose normalised base URL
// gives this peer id and that have the standing.
platform::Result<std::vector<Bytes>> registeredRelaySignKeys(frame::App& app, const platform::Context& ctx,
                                                             std::string_view peerID, PeerStanding standing);

// Whether the peer id is that of an active relay of the registry: one whose
// proof a route that changes shared state accepts.
platform::Result<bool> isActiveRelayPeer(frame::App& app, const platform::Context& ctx,
                                         std::string_view peerID);

// This node's peer id, from its configured base URL; "" when it has none.
std::string ownRelayPeerID();

// What the receiver holds a proof against.
struct PeerProofExpectation {
  std::string_view receiverID{};  // this node's own peer id
  int64_t nowUnix = 0;
  PeerStanding standing = PeerStanding::Active;
};

// Checks the proof of one request that names peerID.
PeerProofVerdict checkPeerRequestProof(frame::App& app, const platform::Context& ctx,
                                       const platform::http::Request& req, std::string_view peerID,
                                       const PeerProofExpectation& expect);

// The signing keys (bytes) a caller naming peerID may prove itself with.
using PeerSignKeyLoader =
    std::function<platform::Result<std::vector<Bytes>>(const platform::Context&, std::string_view peerID)>;

// The same scheme for any caller that signs its requests with a registered
// key (relays, storage nodes): the keys come from the loader. On Accepted,
// *provenKey (when given) is the index of a key the signature verified with.
PeerProofVerdict checkSignedRequestProof(frame::App& app, const platform::Context& ctx,
                                         const platform::http::Request& req, std::string_view peerID,
                                         std::string_view receiverID, int64_t nowUnix,
                                         const PeerSignKeyLoader& keys, std::size_t* provenKey = nullptr);

// The proof hook of frame::relayPeerID for this node at the given standing,
// bound to the App (which must outlive it).
frame::RelayPeerProof relayPeerProof(frame::App& app, PeerStanding standing);
// frame::relayPeerID with this proof.
frame::RelayPeer relayPeerIDWithProof(frame::App& app, const platform::http::Request& req,
                                      PeerStanding standing);

}  // namespace meshd::traffic
