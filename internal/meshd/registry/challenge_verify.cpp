/*
 * Proves that the owner of a registered node or service controls the URL named in its challenge. A
 * request loads the stored challenge, checks its expiry, fetches the document from that URL,
 * compares it with the record and, in signature-guarded mode, verifies the owner's signature over
 * it. The outcome is written to the challenge first, and only a success then moves the target on
 * to approval. The fetch resolves the host once, checks that address and pins it for the whole
 * redirect chain, so the connection goes to the address that was checked.
 */
#include "meshd/registry/challenge_verify.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstring>
#include <span>

#include "meshd/frame/canonical.h"
#include "meshd/frame/env.h"
#include "meshd/governance/proposals.h"
#include "meshd/registry/mutation.h"
#include "meshd/registry/node_join.h"
#include "meshd/registry/records.h"
#include "meshd/traffic/mldsa_verify.h"
#include "platform/crypto/digest.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/log/log.h"

namespace meshd::registry {

using platform::ErrorCode;
using platform::Result;
using platform::Status;
using Json = platform::json::Json;

namespace {

// Passed to the client as the largest response it may take, since the remote host chooses the
// size.
constexpr std::uint64_t kChallengeBodyLimit = 64 * 1024;
// One budget for the whole fetch, redirects included, not for each request.
constexpr auto kChallengeTimeout = std::chrono::seconds(5);
constexpr int kMaxRedirects = 10;

// The authority keeps brackets and port as given, for rebuilding a URL from a relative redirect;
// host and port are split for resolving and comparing.
struct httpsTarget {
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // as written, lower-cased
};

// The host and port of an https URL; nothing for any other URL.
std::optional<httpsTarget> parseHTTPSTarget(std::string_view url) {
  // Only the first eight characters are lowered for the scheme test, so the path keeps its case. A
  // shorter URL fails the comparison, which makes the substr(8) below valid.
  std::string lowered = frame::asciiLower(url.substr(0, std::min<size_t>(url.size(), 8)));
  if (lowered != "https://") return std::nullopt;
  std::string_view rest = url.substr(8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info before an '@' is refused, so the text up to the port is the host itself.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  httpsTarget t;
  // Lowering here makes the later host comparison between redirects ignore case.
  t.authority = frame::asciiLower(authority);
  std::string_view hostPort = t.authority;
  // A bracketed IPv6 literal has colons of its own, so the port is looked for after the ']'. For
  // example "[::1]:8443" gives host "::1" and port "8443".
  if (hostPort.front() == '[') {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(hostPort.substr(1, close - 1));
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    t.port = after.empty() ? "443" : std::string(after.substr(1));
  } else {
    // Without a colon the whole text is the host and the port is 443. A trailing colon gives an
    // empty port, which is refused below.
    auto colon = hostPort.rfind(':');
    t.host = std::string(hostPort.substr(0, colon));
    t.port = colon == std::string_view::npos ? "443" : std::string(hostPort.substr(colon + 1));
  }
  if (t.host.empty() || t.port.empty() || t.port.size() > 5) return std::nullopt;
  for (char c : t.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return t;
}

// Takes the bytes in written order. The masks cover ranges inside the second byte: 0xF0 against 16
// matches 16 to 31, and 0xC0 against 64 matches 64 to 127. Loopback is tested first because it
// alone depends on the setting.
bool v4Allowed(const std::array<uint8_t, 4>& a, bool allowLoopback) {
  if (a[0] == 127) return allowLoopback;
  if (a[0] == 0 || a[0] == 10) return false;             // unspecified, private
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;  // private
  if (a[0] == 192 && a[1] == 168) return false;          // private
  if (a[0] == 169 && a[1] == 254) return false;          // link-local
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;  // shared address space
  if (a[0] >= 224) return false;                         // multicast, reserved, broadcast
  return true;
}

// The fetch failed on the way: logged in full, told in general.
platform::Error fetchFailed(std::string_view url, std::string_view detail) {
  // The caller gets one fixed message, so details such as the resolved address stay in the log.
  platform::log::warn("registry challenge fetch failed",
                      {{"url", std::string(url)}, {"error", std::string(detail)}});
  return platform::Error(ErrorCode::Unavailable, std::string(kErrChallengeFetchFailed));
}

// The first address the name resolves to, as text, when it may be fetched.
Result<std::string> checkedAddress(const httpsTarget& t, std::string_view url) {
  // AF_UNSPEC lets the name resolve to IPv4 or IPv6, which is why the address is read through two
  // different structs below.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found); rc != 0 || !found) {
    return platform::fail(fetchFailed(url, fmt::format("resolve {}: {}", t.host, ::gai_strerror(rc))));
  }
  // Frees the whole result list on every return from here on.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  char text[INET6_ADDRSTRLEN] = {0};
  const void* raw =
      found->ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
  if (!::inet_ntop(found->ai_family, raw, text, sizeof(text)))
    return platform::fail(fetchFailed(url, "unreadable resolved address"));
  // Loopback is refused unless this setting is on, which lets a challenge host run on the same
  // machine.
  const bool loopback = frame::envBool("RELAY_REGISTRY_CHALLENGE_ALLOW_LOOPBACK", false);
  // Only the first result is judged, and it is the one returned. The caller must connect to this
  // very address: a second lookup could give another one that was never checked.
  if (!registryChallengeAddressAllowed(text, loopback))
    return platform::fail(fetchFailed(url, fmt::format("address {} is not allowed", text)));
  return std::string(text);
}

// Builds the client's host:port:address entry. An IPv6 address goes in brackets so its colons are
// not read as separators.
std::string pin(const httpsTarget& t, const std::string& address) {
  bool v6 = address.find(':') != std::string::npos;
  return fmt::format("{}:{}:{}", t.host, t.port, v6 ? "[" + address + "]" : address);
}

// Reads the first JSON value of the body and ignores what follows it. A missing or null field
// stays empty, and it is left to the caller to compare the fields; a field of another type is an
// error.
Result<registryChallengeHTTPPayload> decodeChallengeDocument(std::string_view body) {
  auto first = platform::json::parse_prefix(body, {.allow_trailing = true});
  if (!first) return platform::fail(std::move(first.error()));
  const Json& v = first->value;
  if (!v.is_object())
    return platform::fail(ErrorCode::InvalidArgument, "challenge document is not an object");
  registryChallengeHTTPPayload doc;
  std::pair<std::string_view, std::string*> fields[] = {{"target_type", &doc.TargetType},
                                                        {"target_id", &doc.TargetID},
                                                        {"owner_wallet_id", &doc.OwnerWalletID},
                                                        {"challenge_token", &doc.ChallengeToken},
                                                        {"signature", &doc.Signature}};
  for (auto& [key, out] : fields) {
    const Json* f = v.find(key);
    if (!f || f->is_null()) continue;
    if (!f->is_string())
      return platform::fail(ErrorCode::InvalidArgument,
                            fmt::format("challenge document {} is not a string", key));
    *out = f->as_string();
  }
  return doc;
}

// The signed message is the decoded bytes of the canonical hash, not its hex text. It covers the
// four identifying fields and leaves out the signature, which cannot sign itself. Changing a key
// or adding a field here invalidates signatures made over the present form.
Result<std::vector<uint8_t>> challengeMessage(const registryChallengeHTTPPayload& doc) {
  auto hash = frame::canonicalHash(Json::obj({{"challenge_token", doc.ChallengeToken},
                                              {"owner_wallet_id", doc.OwnerWalletID},
                                              {"target_id", doc.TargetID},
                                              {"target_type", doc.TargetType}}));
  if (!hash) return platform::fail(std::move(hash.error()));
  return platform::crypto::hexDecode(*hash);
}

// One message for each way a signature can fail, so the answer does not tell which check refused
// it.
std::unexpected<platform::Error> signatureInvalid() {
  return platform::fail(ErrorCode::InvalidArgument, "registry owner signature is invalid");
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Shared by the node and service handlers, which differ in the target type and in the body key
// that may stand in for target_id.
void handleChallengeVerify(frame::App& app, platform::http::ResponseWriter& w, const Json& body,
                           frame::Instant start, std::string_view targetType, std::string_view idKey) {
  const std::string mode = registryMutationMode();
  if (mode == kRegistryModeDisabled) {
    writeRegistryError(w, 403, "REGISTRY_MUTATIONS_DISABLED", "registry mutations are disabled", start);
    return;
  }
  auto store = networkRegistryStore(app);
  if (!store) {
    writeRegistryError(w, 503, "REGISTRY_STORE_UNAVAILABLE", "network registry store unavailable", start);
    return;
  }
  std::string targetID = governance::governanceText(body, "target_id");
  if (targetID.empty()) targetID = governance::governanceText(body, idKey);
  // Covers the store calls and the fetch together. The fetch also has its own shorter limit and
  // takes whichever ends first.
  auto ctx = platform::Context().with_timeout(std::chrono::seconds(15));
  auto challenge = store->GetChallenge(ctx, targetType, targetID);
  if (!challenge) {
    writeRegistryMutationError(w, challenge.error(), start);
    return;
  }
  // Taken once, before the fetch, so the expiry check and the verified times below rest on the
  // same moment.
  const int64_t now = unixNow();
  // Changes the loaded challenge and saves it, so the final answer shows the stored outcome. When
  // the save fails, callers answer with the store's error instead of the verdict, because the
  // verdict was not recorded.
  auto record = [&](std::string_view status, std::string_view code, std::string_view message) {
    challenge->Status = std::string(status);
    challenge->ErrorCode = std::string(code);
    challenge->ErrorMessage = std::string(message);
    return store->UpdateChallenge(ctx, *challenge);
  };
  // A challenge is still good in the second it expires: with ExpiresAt 100 it passes at 100 and
  // fails at 101.
  if (challenge->ExpiresAt < now) {
    if (auto st = record("failed", "REGISTRY_CHALLENGE_EXPIRED", "registry challenge expired"); !st) {
      writeRegistryMutationError(w, st.error(), start);
      return;
    }
    writeRegistryError(w, 409, "REGISTRY_CHALLENGE_EXPIRED", "registry challenge expired", start);
    return;
  }
  auto document = verifyRegistryHTTPChallenge(ctx, *challenge);
  if (!document) {
    const std::string message = document.error().message();
    if (auto st = record("failed", "REGISTRY_HTTP_CHALLENGE_FAILED", message); !st) {
      writeRegistryMutationError(w, st.error(), start);
      return;
    }
    writeRegistryError(w, 502, "REGISTRY_HTTP_CHALLENGE_FAILED", message, start);
    return;
  }
  // Other modes skip the signature and rely on the fetched document alone. The fetch has to come
  // first, since the signature is part of that document.
  if (mode == kRegistryModeSignatureGuarded) {
    if (auto st = verifyRegistryChallengeSignature(app, ctx, *store, *challenge, *document); !st) {
      const std::string message = st.error().message();
      if (auto up = record("challenge_signature_unverified", "REGISTRY_CHALLENGE_SIGNATURE_INVALID", message);
          !up) {
        writeRegistryMutationError(w, up.error(), start);
        return;
      }
      writeRegistryError(w, 403, "REGISTRY_CHALLENGE_SIGNATURE_INVALID", message, start);
      return;
    }
  }
  // Set before record(), which saves the whole challenge including this time.
  challenge->VerifiedAt = now;
  if (auto st = record("verified", "", ""); !st) {
    writeRegistryMutationError(w, st.error(), start);
    return;
  }
  // The challenge is saved before the target moves. If this step fails, the challenge stays
  // verified while the target keeps its old status, and a repeated call runs the checks again.
  if (auto st = markRegistryChallengeVerified(ctx, *store, targetType, targetID, now); !st) {
    writeRegistryMutationError(w, st.error(), start);
    return;
  }
  frame::writeLegacyCompatibleJSON(
      w, 200,
      Json::obj({{"status", "ok"},
                 {"challenge", challengeRecordJSON(*challenge)},
                 {"verification_status", mode == kRegistryModeDev ? "dev_bypassed" : "signature_required"}}),
      start);
}

}  // namespace

// Text that is neither an IPv4 nor an IPv6 address is refused. IPv4 is tried first and judged by
// its own rules.
bool registryChallengeAddressAllowed(std::string_view ip, bool allowLoopback) {
  std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::array<uint8_t, 4> a{};
    std::memcpy(a.data(), &v4, 4);
    return v4Allowed(a, allowLoopback);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const uint8_t* b = v6.s6_addr;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4 address wrapped in IPv6 gets the IPv4 rules; otherwise a private address in mapped
  // form would pass the tests below.
  if (std::memcmp(b, kMapped, 12) == 0) return v4Allowed({b[12], b[13], b[14], b[15]}, allowLoopback);
  static constexpr uint8_t kZero[15] = {};
  // With fifteen zero bytes in front, a last byte of 1 is loopback and any other value is refused.
  if (std::memcmp(b, kZero, 15) == 0) return b[15] == 1 ? allowLoopback : false;  // ::1, ::
  if ((b[0] & 0xFE) == 0xFC) return false;                                        // unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;                        // link-local
  if (b[0] == 0xFF) return false;                                                 // multicast
  return true;
}

// Fetches the document by GET and returns it when type, id and token equal the stored challenge.
// The owner and signature fields are not judged here; that is left to
// verifyRegistryChallengeSignature.
Result<registryChallengeHTTPPayload> verifyRegistryHTTPChallenge(const platform::Context& ctx,
                                                                 const RegistryChallengeRecord& challenge) {
  std::string url = challenge.HTTPURL;
  auto target = parseHTTPSTarget(url);
  if (!target) return platform::fail(fetchFailed(url, "not an https URL"));
  auto address = checkedAddress(*target, url);
  if (!address) return platform::fail(std::move(address.error()));

  platform::http::ClientOptions options;
  options.ca_file = frame::envString("RELAY_REGISTRY_CHALLENGE_CA_FILE", "");
  // No idle connections are kept, as the client lives only for this one verification.
  options.max_idle_handles = 0;
  platform::http::Client client(std::move(options));
  const auto deadline = std::chrono::steady_clock::now() + kChallengeTimeout;
  for (int hop = 0;; ++hop) {
    platform::http::ClientRequest req;
    req.method = "GET";
    req.url = url;
    // Recomputed for each hop, so a chain of slow redirects cannot stretch the total. If two hops
    // take 3 and 1 seconds, the third has at most 1 second left.
    std::chrono::nanoseconds left = deadline - std::chrono::steady_clock::now();
    if (auto r = ctx.remaining()) left = std::min<std::chrono::nanoseconds>(left, *r);
    req.timeout = left;
    if (req.timeout <= std::chrono::nanoseconds::zero()) return platform::fail(fetchFailed(url, "timed out"));
    req.max_response_bytes = kChallengeBodyLimit;
    // Sends the connection to the checked address without resolving again, while the URL keeps its
    // host name.
    req.resolve = {pin(*target, *address)};
    req.stop = ctx.stop_token();
    auto res = client.do_request(req);
    if (!res) return platform::fail(fetchFailed(url, res.error().message()));
    // Hops 0 to 9 may redirect, so ten redirects are followed. An eleventh falls through and is
    // reported as an HTTP status failure.
    if (res->status >= 300 && res->status < 400 && hop < kMaxRedirects) {
      std::string location(frame::trimSpace(res->headers.get("Location")));
      // A path on the same host gets scheme and authority put in front. A "//" prefix names
      // another authority, so it is not treated as a path and fails the https check.
      if (location.starts_with("/") && !location.starts_with("//")) {
        location = "https://" + target->authority + location;
      }
      auto next = parseHTTPSTarget(location);
      // Host and port must stay the same, because the pinned address was resolved and checked for
      // them alone. A missing Location ends here too.
      if (!next || next->host != target->host || next->port != target->port) {
        return platform::fail(fetchFailed(url, "redirect to another host refused"));
      }
      url = std::move(location);
      continue;
    }
    if (res->status < 200 || res->status > 299) {
      return platform::fail(ErrorCode::Unavailable,
                            fmt::format("challenge endpoint returned HTTP {}", res->status));
    }
    auto doc = decodeChallengeDocument(res->body);
    if (!doc) return platform::fail(fetchFailed(url, doc.error().message()));
    if (doc->TargetType != challenge.TargetType || doc->TargetID != challenge.TargetID ||
        doc->ChallengeToken != challenge.ChallengeToken) {
      return platform::fail(ErrorCode::InvalidArgument,
                            "challenge payload does not match expected target/token");
    }
    return doc;
  }
}

// Owner and key come from the registry's record of the target, not from the fetched document, so a
// document cannot bring its own key.
Status verifyRegistryChallengeSignature(frame::App& app, const platform::Context& ctx,
                                        NetworkRegistryStore& store, const RegistryChallengeRecord& challenge,
                                        const registryChallengeHTTPPayload& document) {
  std::string owner, key;
  if (challenge.TargetType == "node") {
    auto n = store.GetNode(ctx, challenge.TargetID);
    if (!n) return platform::fail(std::move(n.error()));
    owner = n->OwnerWalletID;
    key = n->SignPubkey;
  } else if (challenge.TargetType == "service") {
    auto s = store.GetService(ctx, challenge.TargetID);
    if (!s) return platform::fail(std::move(s.error()));
    owner = s->OwnerWalletID;
    key = s->SignPubkey;
  } else {
    return platform::fail(ErrorCode::InvalidArgument, "unsupported registry challenge target");
  }
  if (document.OwnerWalletID != owner) return signatureInvalid();
  auto publicKey = traffic::decodeMLDSATransport(key);
  auto signature = traffic::decodeMLDSATransport(document.Signature);
  // 1952 and 3309 bytes are the ML-DSA-65 public key and signature sizes. Other lengths are turned
  // away before the verifier is called.
  if (!publicKey || publicKey->size() != 1952 || !signature || signature->size() != 3309)
    return signatureInvalid();
  auto message = challengeMessage(document);
  if (!message) return platform::fail(std::move(message.error()));
  traffic::mldsaVerifyItem item{std::move(*message), std::move(*signature), std::move(*publicKey)};
  // The verifier takes a batch, here one item, and must return exactly one result for it.
  auto ok = traffic::verifyMLDSA65Batch(app, ctx, std::span(&item, 1));
  if (!ok) return platform::fail(std::move(ok.error()));
  if (ok->size() != 1 || !(*ok)[0]) return signatureInvalid();
  return {};
}

// Moves a node or service from "pending" or "challenge_failed" to "approval_pending". For any
// other status it returns success without writing, so an "active" target stays active and the
// request still succeeds.
Status markRegistryChallengeVerified(const platform::Context& ctx, NetworkRegistryStore& store,
                                     std::string_view targetType, std::string_view targetID,
                                     int64_t verifiedAt) {
  // Only a target still waiting on its challenge moves on; a later status
  // (approved, active, removed, blocked) is not undone by a new proof.
  auto movable = [](const std::string& status) {
    return status == "pending" || status == "challenge_failed";
  };
  if (targetType == "node") {
    auto n = store.GetNode(ctx, targetID);
    if (!n) return platform::fail(std::move(n.error()));
    if (!movable(n->Status)) return {};
    n->ChallengeStatus = "verified";
    n->Status = "approval_pending";
    n->UpdatedAt = verifiedAt;
    return store.UpsertNode(ctx, *n);
  }
  if (targetType == "service") {
    auto s = store.GetService(ctx, targetID);
    if (!s) return platform::fail(std::move(s.error()));
    if (!movable(s->Status)) return {};
    s->ChallengeStatus = "verified";
    s->Status = "approval_pending";
    s->UpdatedAt = verifiedAt;
    return store.UpsertService(ctx, *s);
  }
  return platform::fail(ErrorCode::InvalidArgument, "unsupported challenge target_type");
}

void handleNetworkNodeChallengeVerify(frame::App& app, platform::http::ResponseWriter& w,
                                      platform::http::Request&, const Json& body, frame::Instant start) {
  handleChallengeVerify(app, w, body, start, "node", "node_id");
}

void handleNetworkServiceChallengeVerify(frame::App& app, platform::http::ResponseWriter& w,
                                         platform::http::Request&, const Json& body, frame::Instant start) {
  handleChallengeVerify(app, w, body, start, "service", "service_id");
}

}  // namespace meshd::registry
