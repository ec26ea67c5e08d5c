/*
 * Signs outgoing calls between relays and checks incoming ones. Both directions build one signing
 * text, so signer and checker must agree on it byte for byte. A check runs from cheap to costly:
 * headers, clock window, nonce form, an early look in the replay cache, the key lookup, the
 * signature, and last the recording of the nonce. The replay cache lives in app.traffic and is
 * shared by concurrent requests, so that state must exist before a proof can be accepted. The
 * registry lookup is passed in as a loader, which lets other callers use the same check with other
 * keys.
 */
#include "meshd/traffic/peer_proof.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/state.h"
#include "platform/crypto/digest.h"

namespace meshd::traffic {

using platform::ErrorCode;
using platform::Result;

namespace {

// Registry read and signature check of one proof together.
constexpr std::chrono::seconds kProofLimit{5};

// Relays that proved ownership of their base URL and were not taken out of the
// network. A join that is still pending names a key nobody has vouched for: it
// must not let its author speak for the URL it claims.
constexpr std::string_view kRegisteredRelayKeysSQL =
    "SELECT base_url, sign_pubkey FROM network_nodes"
    " WHERE node_type = 'relay' AND challenge_status = 'verified'"
    " AND status NOT IN ('removed', 'blocked') AND btrim(sign_pubkey) <> ''";
// Of those, the relays the network counts as members now; a syncing, paused or
// suspended relay may read but not change shared state.
constexpr std::string_view kActiveRelayKeysSQL =
    "SELECT base_url, sign_pubkey FROM network_nodes"
    " WHERE node_type = 'relay' AND challenge_status = 'verified'"
    " AND status = 'active' AND btrim(sign_pubkey) <> ''";

// Upper case does not count, so a nonce value has one spelling and one replay cache key.
bool lowerHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Signer and checker both call this, so a change of field order, separator or number format breaks
// every signature made with the earlier form. The body enters as its hash only, which keeps the
// text short for large bodies.
std::string peerRequestSigningText(const PeerRequestClaim& c, std::string_view body) {
  return fmt::format("OrvekPeerRequestV2|peer={}|to={}|method={}|path={}|timestamp={}|nonce={}|body_sha3={}",
                     c.peerID, c.receiverID, c.method, c.pathAndQuery, c.timestamp, c.nonce,
                     platform::crypto::sha3_256Hex(body));
}

// The size test also rejects the empty nonce, for which all_of alone would return true.
bool validPeerRequestNonce(std::string_view nonce) {
  return nonce.size() == 2 * kPeerNonceBytes && std::all_of(nonce.begin(), nonce.end(), lowerHexDigit);
}

// Hex doubles the length, so 16 random bytes become the 32 digits that validPeerRequestNonce asks
// for. A generator error is returned rather than replaced by a weaker nonce.
Result<std::string> newPeerRequestNonce() {
  auto bytes = platform::crypto::randomBytes(kPeerNonceBytes);
  if (!bytes) return std::unexpected(bytes.error().wrap("peer request nonce"));
  return platform::crypto::hexEncode(ByteView(*bytes));
}

// Method, target and body are not repeated here: the checker takes them from the request it
// received, so a change on the way breaks the signature.
void PeerRequestHeaders::applyTo(platform::http::Headers& headers) const {
  headers.set(kPeerIdHeader, peerID);
  headers.set(kPeerTimestampHeader, timestamp);
  headers.set(kPeerNonceHeader, nonce);
  headers.set(kPeerSignatureHeader, signature);
}

// sk views either the caller's bytes or the local expanded key, so expanded has to stay alive and
// unresized until signing is done.
Result<Bytes> signMLDSA65(ByteView secretKey, ByteView message) {
  Bytes expanded;
  ByteView sk = secretKey;
  if (secretKey.size() == QOR_PQ_MLDSA65_SEED_BYTES) {
    Bytes pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
    expanded.resize(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
    // The bridge writes through raw pointers, so both buffers have their full size beforehand. The
    // public half is a required output that is not used further.
    if (qor_pq_mldsa65_keypair_from_seed(secretKey.data(), pk.data(), expanded.data()) != 0) {
      return platform::fail(ErrorCode::Internal, "mldsa keypair from seed failed");
    }
    sk = expanded;
  } else if (secretKey.size() != QOR_PQ_MLDSA65_SECRET_KEY_BYTES) {
    // The signing call below takes the key without a length, so a wrong size has to be stopped
    // here or it would read past the buffer.
    return platform::fail(ErrorCode::InvalidArgument,
                          fmt::format("mldsa secret key has unexpected byte length {}", secretKey.size()));
  }
  Bytes sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  std::size_t sigLen = 0;
  // The result is kept and judged only after the wipe, so a failed signing clears the expanded key
  // too. With a full-size key from the caller, expanded is empty and the wipe touches nothing.
  const int32_t rc =
      qor_pq_mldsa65_sign_deterministic(message.data(), message.size(), sk.data(), sig.data(), &sigLen);
  // The expanded key is a secret: do not leave it in freed memory.
  std::fill(expanded.begin(), expanded.end(), uint8_t{0});
  if (rc != 0) return platform::fail(ErrorCode::Internal, fmt::format("mldsa sign failed with rc={}", rc));
  // The buffer was sized for a full signature; this keeps just the bytes the signer reported.
  sig.resize(sigLen);
  return sig;
}

// The header values come from the same claim as the signed text. The timestamp is plain decimal in
// both, so the receiver can parse the header and rebuild an identical text.
Result<PeerRequestHeaders> signPeerRequest(ByteView secretKey, const PeerRequestClaim& claim,
                                           std::string_view body) {
  // Refused before signing, because a receiver would answer such a nonce with BadNonce.
  if (!validPeerRequestNonce(claim.nonce)) {
    return platform::fail(ErrorCode::InvalidArgument, "peer request nonce is not 32 lower-case hex digits");
  }
  const std::string text = peerRequestSigningText(claim, body);
  auto sig = signMLDSA65(secretKey, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!sig) return std::unexpected(std::move(sig.error()));
  return PeerRequestHeaders{std::string(claim.peerID), std::to_string(claim.timestamp),
                            std::string(claim.nonce), platform::crypto::hexEncode(ByteView(*sig))};
}

// --- replay cache ----------------------------------------------------------------

std::string PeerReplayCache::key(std::string_view peerID, std::string_view nonce) {
  // A nonce has a fixed length, so the pair reads back one way only.
  std::string k;
  k.reserve(nonce.size() + 1 + peerID.size());
  k.append(nonce).push_back('|');
  k.append(peerID);
  return k;
}

// The expiry second itself still counts: an entry expiring at 160 is seen at 160 and no longer at
// 161. The lock is released on return, so a false answer reserves nothing; remember has the last
// word.
bool PeerReplayCache::seen(const std::string& key, int64_t nowUnix) {
  std::lock_guard lock(mu_);
  auto it = expiry_.find(key);
  return it != expiry_.end() && it->second >= nowUnix;
}

// Lookup and insertion share one lock, so of two threads bringing the same live key just one gets
// Added.
PeerReplayCache::Remember PeerReplayCache::remember(const std::string& key, int64_t expiresAtUnix,
                                                    int64_t nowUnix) {
  std::lock_guard lock(mu_);
  auto it = expiry_.find(key);
  if (it != expiry_.end()) {
    // A live entry keeps its first expiry; the new one is ignored.
    if (it->second >= nowUnix) return Remember::Seen;
    // An expired entry is reused in place. That needs no free slot, so it works even when the map
    // is at capacity.
    it->second = expiresAtUnix;
    return Remember::Added;
  }
  if (expiry_.size() >= capacity_) {
    // Expired entries are swept only when room is needed, which spares the other calls a walk over
    // the whole map under the lock.
    std::erase_if(expiry_, [nowUnix](const auto& kv) { return kv.second < nowUnix; });
    if (expiry_.size() >= capacity_) return Remember::Full;
  }
  expiry_.emplace(key, expiresAtUnix);
  return Remember::Added;
}

// Counts expired entries that no sweep has removed yet, so it can exceed the number of live ones.
std::size_t PeerReplayCache::size() {
  std::lock_guard lock(mu_);
  return expiry_.size();
}

// --- verification --------------------------------------------------------------------

std::string_view peerProofVerdictText(PeerProofVerdict v) {
  // Without a default label the compiler can warn when a new verdict has no text here.
  switch (v) {
    case PeerProofVerdict::Accepted:
      return "accepted";
    case PeerProofVerdict::MissingProof:
      return "peer signature headers missing";
    case PeerProofVerdict::BadNonce:
      return "peer nonce is not 32 lower-case hex digits";
    case PeerProofVerdict::NoOwnPeerID:
      return "this node has no configured base URL";
    case PeerProofVerdict::BadTimestamp:
      return "peer timestamp is not a number of seconds";
    case PeerProofVerdict::StaleTimestamp:
      return "peer timestamp outside the window";
    case PeerProofVerdict::BadSignatureEncoding:
      return "peer signature is not hex";
    case PeerProofVerdict::Replayed:
      return "peer nonce replayed";
    case PeerProofVerdict::UnknownPeer:
      return "peer has no registered signing key";
    case PeerProofVerdict::SignatureInvalid:
      return "peer signature does not verify";
    case PeerProofVerdict::VerifierUnavailable:
      return "peer signature verifier unavailable";
    case PeerProofVerdict::LookupFailed:
      return "peer registry lookup failed";
    case PeerProofVerdict::ReplayCacheFull:
      return "peer replay cache full";
  }
  return "unknown";
}

// The id is computed from the normalised URL, not selected in SQL, so the query returns all relays
// of the standing and the loop picks the matches. An empty list means nobody has that id; an error
// means the registry could not be read. Callers turn these into different verdicts.
Result<std::vector<Bytes>> registeredRelaySignKeys(frame::App& app, const platform::Context& ctx,
                                                   std::string_view peerID, PeerStanding standing) {
  platform::db::Pool* pool = app.syncPoolOrHot();
  if (!pool) return platform::fail(ErrorCode::Unavailable, "no database pool");
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("relay signing keys"));
  auto rows =
      conn->query(ctx, standing == PeerStanding::Active ? kActiveRelayKeysSQL : kRegisteredRelayKeysSQL);
  if (!rows) return std::unexpected(rows.error().wrap("relay signing keys"));
  std::vector<Bytes> keys;
  for (auto row : *rows) {
    const std::string_view baseURL = row.text(0);
    // A row whose URL has no normal form would share the id of the empty text.
    if (frame::normalizeRelayBaseURL(baseURL).empty() || frame::stableRelayPeerID(baseURL) != peerID)
      continue;
    auto key = decodeMLDSATransport(row.text(1));
    // An unreadable or wrongly sized key skips its row only, so it cannot block the relay's other
    // rows.
    if (!key || key->size() != QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES) continue;
    // Several rows may carry one key; keeping it once saves a second verification of the same
    // signature.
    if (std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(std::move(*key));
  }
  return keys;
}

// A failed lookup stays an error, so a caller cannot mistake it for "not active".
Result<bool> isActiveRelayPeer(frame::App& app, const platform::Context& ctx, std::string_view peerID) {
  auto keys = registeredRelaySignKeys(app, ctx, peerID, PeerStanding::Active);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return !keys->empty();
}

// The empty URL is caught first because stableRelayPeerID gives an id for empty text as well, and
// the check relies on "" to answer NoOwnPeerID.
std::string ownRelayPeerID() {
  const std::string own = frame::configuredRelayBaseURL();
  return own.empty() ? std::string() : frame::stableRelayPeerID(own);
}

PeerProofVerdict checkPeerRequestProof(frame::App& app, const platform::Context& ctx,
                                       const platform::http::Request& req, std::string_view peerID,
                                       const PeerProofExpectation& expect) {
  return checkSignedRequestProof(
      app, ctx, req, peerID, expect.receiverID, expect.nowUnix,
      [&app, standing = expect.standing](const platform::Context& c, std::string_view id) {
        return registeredRelaySignKeys(app, c, id, standing);
      });
}

// The nonce is recorded only after the signature has verified. Recording it sooner would let a
// forged request use up the nonce of the genuine one.
PeerProofVerdict checkSignedRequestProof(frame::App& app, const platform::Context& ctx,
                                         const platform::http::Request& req, std::string_view peerID,
                                         std::string_view receiverID, int64_t nowUnix,
                                         const PeerSignKeyLoader& loadKeys, std::size_t* provenKey) {
  // Trimming comes first, so a header of blanks counts as missing.
  const std::string tsText(frame::trimSpace(req.header(kPeerTimestampHeader)));
  const std::string nonce(frame::trimSpace(req.header(kPeerNonceHeader)));
  const std::string sigText(frame::trimSpace(req.header(kPeerSignatureHeader)));
  if (tsText.empty() || nonce.empty() || sigText.empty()) return PeerProofVerdict::MissingProof;
  auto ts = frame::parseDecimalInt64(tsText);
  if (!ts) return PeerProofVerdict::BadTimestamp;
  // Both ends belong to the window: at 1000, times from 940 to 1060 pass, while 939 and 1061 are
  // stale.
  if (*ts < nowUnix - kPeerProofWindowSeconds || *ts > nowUnix + kPeerProofWindowSeconds) {
    return PeerProofVerdict::StaleTimestamp;
  }
  if (!validPeerRequestNonce(nonce)) return PeerProofVerdict::BadNonce;
  auto sig = platform::crypto::hexDecode(sigText);
  if (!sig || sig->empty()) return PeerProofVerdict::BadSignatureEncoding;
  // Without an id of its own the node cannot tell a call meant for it from one
  // replayed from another relay.
  if (receiverID.empty()) return PeerProofVerdict::NoOwnPeerID;
  // The replay cache is part of this state; without it a repeat could not be noticed, so nothing
  // is accepted.
  if (!app.traffic) return PeerProofVerdict::VerifierUnavailable;
  PeerReplayCache& replay = app.traffic->peerReplay;
  const std::string replayKey = PeerReplayCache::key(peerID, nonce);
  // Spares a repeated request the registry read and the signature check.
  if (replay.seen(replayKey, nowUnix)) return PeerProofVerdict::Replayed;

  auto keys = loadKeys(ctx, peerID);
  if (!keys) return PeerProofVerdict::LookupFailed;
  if (keys->empty()) return PeerProofVerdict::UnknownPeer;

  // The receiver is this node: a call signed for another relay does not verify.
  const std::string text = peerRequestSigningText({.peerID = peerID,
                                                   .receiverID = receiverID,
                                                   .method = req.method,
                                                   .pathAndQuery = req.target,
                                                   .timestamp = *ts,
                                                   .nonce = nonce},
                                                  req.body);
  const Bytes message(text.begin(), text.end());
  std::vector<mldsaVerifyItem> items;
  items.reserve(keys->size());
  // Each item gets its own copy of message and signature, while the key is moved out of the list.
  // The items keep the loader's order, which gives provenKey its meaning.
  for (auto& key : *keys) items.push_back({message, *sig, std::move(key)});
  auto verified = verifyMLDSA65Batch(app, ctx, items);
  if (!verified) return PeerProofVerdict::VerifierUnavailable;
  auto proven = std::find(verified->begin(), verified->end(), true);
  if (proven == verified->end()) return PeerProofVerdict::SignatureInvalid;
  // Written before the replay cache decides, so the index counts only when the verdict is
  // Accepted.
  if (provenKey) *provenKey = static_cast<std::size_t>(proven - verified->begin());

  // Two copies of one request may both get this far; only the first is taken.
  switch (replay.remember(replayKey, *ts + kPeerProofWindowSeconds, nowUnix)) {
    // The entry lasts as long as the timestamp would pass: signed at 1000, it expires at 1060, and
    // from 1061 the window check refuses the request. A time 60 seconds ahead is therefore held
    // for 120 seconds.
    case PeerReplayCache::Remember::Added:
      return PeerProofVerdict::Accepted;
    case PeerReplayCache::Remember::Seen:
      return PeerProofVerdict::Replayed;
    case PeerReplayCache::Remember::Full:
      return PeerProofVerdict::ReplayCacheFull;
  }
  return PeerProofVerdict::ReplayCacheFull;
}

// The hook keeps a reference to app but reads the base URL and the clock on each call, so a
// changed URL takes effect at the next request. Each verdict other than Accepted becomes a plain
// false.
frame::RelayPeerProof relayPeerProof(frame::App& app, PeerStanding standing) {
  return [&app, standing](const platform::http::Request& req, std::string_view peerID) {
    const auto ctx = platform::Context().with_timeout(kProofLimit);
    // A named string, because the expectation below holds only a view of it.
    const std::string own = ownRelayPeerID();
    return checkPeerRequestProof(app, ctx, req, peerID,
                                 {.receiverID = own, .nowUnix = unixNow(), .standing = standing}) ==
           PeerProofVerdict::Accepted;
  };
}

frame::RelayPeer relayPeerIDWithProof(frame::App& app, const platform::http::Request& req,
                                      PeerStanding standing) {
  return frame::relayPeerID(req, relayPeerProof(app, standing));
}

}  // namespace meshd::traffic
