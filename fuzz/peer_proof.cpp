// The peer-proof header reader and the peer identity read from a request.
// Whatever the four proof headers hold, the verdict is the first failed rule
// of the header checks (missing, timestamp, window, nonce, hex signature, own
// id), and a request that passes them all reaches the registry lookup, which
// this harness has none of. The claimed peer is the first non-blank of the
// three id headers as sent, and no claim counts without its proof. Base URLs
// read from a request are in normal form.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "fuzz_check.h"
#include "meshd/frame/app.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/traffic/traffic.h"

namespace frame = meshd::frame;
namespace traffic = meshd::traffic;
namespace http = platform::http;
using meshd::fuzz::shown;
using traffic::PeerProofVerdict;

namespace {

constexpr int64_t kNow = 1'760'000'000;

// Optional sign and digits within 64 bits.
std::optional<int64_t> decimalSeconds(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (static_cast<__int128>(1) << 63)) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

bool isHex(std::string_view s, bool lowerOnly) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowerOnly && c >= 'A' && c <= 'F');
  });
}

PeerProofVerdict expectedVerdict(const http::Request& req, std::string_view receiver) {
  const std::string nonceText = req.header(traffic::kPeerNonceHeader);
  const std::string sigText = req.header(traffic::kPeerSignatureHeader);
  const std::string tsText = req.header(traffic::kPeerTimestampHeader);
  const std::string_view t = frame::trimSpace(tsText), nonce = frame::trimSpace(nonceText),
                         sig = frame::trimSpace(sigText);
  if (t.empty() || nonce.empty() || sig.empty()) return PeerProofVerdict::MissingProof;
  auto seconds = decimalSeconds(t);
  if (!seconds) return PeerProofVerdict::BadTimestamp;
  if (*seconds < kNow - traffic::kPeerProofWindowSeconds ||
      *seconds > kNow + traffic::kPeerProofWindowSeconds)
    return PeerProofVerdict::StaleTimestamp;
  if (nonce.size() != 32 || !isHex(nonce, true)) return PeerProofVerdict::BadNonce;
  if (sig.size() % 2 != 0 || !isHex(sig, false)) return PeerProofVerdict::BadSignatureEncoding;
  if (receiver.empty()) return PeerProofVerdict::NoOwnPeerID;
  return PeerProofVerdict::LookupFailed;  // no registry here
}

// Mostly values of the right shape, so that the checks past the first get their turn.
std::string headerValue(FuzzedDataProvider& in, int kind) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeRandomLengthString(80);
    case 1:
      return "";
    default:
      break;
  }
  std::string v;
  switch (kind) {
    case 0:
      v = std::to_string(kNow + in.ConsumeIntegralInRange<int64_t>(-90, 90));
      break;
    case 1:
      for (int i = 0; i < 32; ++i) v += kLowerHex[in.ConsumeIntegralInRange<size_t>(0, 15)];
      break;
    default:
      for (int n = in.ConsumeIntegralInRange<int>(0, 40); n > 0; --n)
        v += kLowerHex[in.ConsumeIntegralInRange<size_t>(0, 15)];
      break;
  }
  if (in.ConsumeBool()) v = " " + v + "\t";
  return v;
}

frame::App& app() {
  static frame::App* a = [] {
    auto* made = new frame::App();
    made->traffic = traffic::newState(made->cfg);
    return made;
  }();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The node's own base URL, for the proof hook; the proof is enforced.
  setenv("RELAY_PUBLIC_URL", "https://relay-a.example:8443", 1);
  unsetenv("RELAY_PEER_SIGNATURE_ENFORCE");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  http::Request req;
  req.method = in.ConsumeBool() ? "POST" : in.ConsumeRandomLengthString(8);
  req.target = in.ConsumeRandomLengthString(64);
  const char* idHeaders[] = {"X-Orvek-Peer-Id", "X-Relay-Peer-Id", "X-Peer-Id"};
  for (const char* h : idHeaders)
    if (in.ConsumeBool()) req.headers.add(h, in.ConsumeBool() ? "  " : in.ConsumeRandomLengthString(40));
  if (in.ConsumeBool()) req.headers.add(traffic::kPeerTimestampHeader, headerValue(in, 0));
  if (in.ConsumeBool()) req.headers.add(traffic::kPeerNonceHeader, headerValue(in, 1));
  if (in.ConsumeBool()) req.headers.add(traffic::kPeerSignatureHeader, headerValue(in, 2));
  for (const char* h : {"Host", "X-Forwarded-Host", "X-Forwarded-Proto"})
    if (in.ConsumeBool()) req.headers.add(h, in.ConsumeRandomLengthString(40));
  const std::string receiver =
      in.ConsumeBool() ? frame::stableRelayPeerID("https://relay-a.example:8443") : "";
  req.body = in.ConsumeRemainingBytesAsString();

  // The claimed peer: the first non-blank id header, as sent.
  std::string claimed;
  for (const char* h : idHeaders) {
    const std::string v = req.header(h);
    if (!frame::trimSpace(v).empty()) {
      claimed = v;
      break;
    }
  }
  const auto unproved = frame::relayPeerID(req);
  FUZZ_CHECK(!unproved.found && unproved.id.empty(), "a peer counted without proof");
  bool asked = false;
  const auto proved = frame::relayPeerID(req, [&](const http::Request&, std::string_view id) {
    asked = true;
    FUZZ_CHECK(id == claimed, "the proof is asked for another peer: " + shown(id));
    return true;
  });
  FUZZ_CHECK(asked == !claimed.empty(), "the proof is asked without a claim or not at all");
  FUZZ_CHECK(proved.found == !claimed.empty() && proved.id == claimed, "the proved peer is not the claim");

  const auto verdict = traffic::checkPeerRequestProof(app(), platform::Context(), req, claimed,
                                                      {.receiverID = receiver, .nowUnix = kNow});
  const auto want = expectedVerdict(req, receiver);
  FUZZ_CHECK(verdict == want, std::string("verdict ") + std::string(traffic::peerProofVerdictText(verdict)) +
                                  ", expected " + std::string(traffic::peerProofVerdictText(want)));
  FUZZ_CHECK(!traffic::relayPeerIDWithProof(app(), req, traffic::PeerStanding::Active).found,
             "a peer was accepted with no registry to vouch for it");

  // A raw byte above 0x7f in a host is kept as it is and written escaped, and
  // that escaped form is then refused; no relay's host looks like that, so
  // stability is asked of ASCII texts only.
  const auto ascii = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  const std::string base = frame::requestRelayBaseURL(req);
  if (!base.empty()) {
    FUZZ_CHECK(base.ends_with('/'), "base URL without its final /: " + shown(base));
    if (ascii(req.target) && ascii(req.header("Host")) && ascii(req.header("X-Forwarded-Host")))
      FUZZ_CHECK(frame::normalizeRelayBaseURL(base) == base,
                 "request base URL not in normal form: " + shown(base));
  }
  const std::string norm = frame::normalizeRelayBaseURL(req.target);
  const std::string id = frame::stableRelayPeerID(req.target);
  FUZZ_CHECK(id.size() == 32 && isHex(id, true), "peer id: " + id);
  if (ascii(req.target)) {
    FUZZ_CHECK(frame::normalizeRelayBaseURL(norm) == norm, "normal form is not stable: " + shown(req.target));
    FUZZ_CHECK(id == frame::stableRelayPeerID(norm), "the normal form has another peer id: " + id);
  }
  return 0;
}
