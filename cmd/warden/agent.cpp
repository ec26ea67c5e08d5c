/*
 * Runs a loop that in each cycle first brings the challenge proof up to date and then sends a
 * signed heartbeat to the relays. For the heartbeat it probes the node's readiness, signs the
 * result, asks the bootstrap relays for further relays and posts the same body to all of them in
 * parallel. Requests go through exchange, which sets the time and size limits. Failures are logged
 * and the loop goes on, so the next cycle is the retry. Replies are read through replyFields,
 * whose typeError flag must be checked after the fields are read.
 */
#include "agent.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "challenge_files.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/text.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace warden {
namespace {

using platform::Error;
using platform::ErrorCode;
using platform::json::Json;
using SteadyClock = std::chrono::steady_clock;

int64_t agentUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The steady clock keeps a change of the system time from distorting the measured duration.
int64_t elapsedMillis(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Sleeps until the time point or the end of the context; false on the end.
bool agentSleepUntil(const platform::Context& ctx, SteadyClock::time_point until) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token stop = ctx.stop_token();
  // The predicate is never true, so a spurious wake-up does not end the sleep; only the time point
  // or the stop token does. A time point already past returns at once.
  cv.wait_until(lock, stop, until, [] { return false; });
  return !ctx.stop_requested();
}

}  // namespace

// A text of exactly 256 bytes passes whole. In a longer one, text[cut] is the first byte dropped:
// if a three-byte character starts at byte 255, byte 256 is a continuation byte, so the cut moves
// back to 255 and the whole character goes. The suffix comes on top of the limit and gives the
// full size, such as "... (300 bytes)".
std::string clipReplyText(std::string_view text) {
  if (text.size() <= kLoggedReplyBytes) return std::string(text);
  std::size_t cut = kLoggedReplyBytes;
  // Back to the start of a UTF-8 sequence (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

platform::Result<Json> decodeBoundedJSON(const platform::http::ClientResponse& reply) {
  platform::json::ReadOptions opts;
  // Bytes after the first value are accepted, so only that value decides whether the reply
  // decodes.
  opts.allow_trailing = true;
  auto parsed = platform::json::parse_prefix(reply.body, opts);
  // The reader's message quotes what it last read, which may be most of the body.
  if (!parsed)
    return platform::fail(ErrorCode::Parse, "decode relay reply: " + clipReplyText(parsed.error().message()));
  if (parsed->value.is_null()) return Json::object();
  if (!parsed->value.is_object())
    return platform::fail(ErrorCode::Parse, "decode relay reply: the reply is not a JSON object");
  return std::move(parsed->value);
}

// A missing or null field gives an empty text and is no error; another type also gives an empty
// text but sets typeError. The flag is never cleared here, so one check after the last read covers
// all the fields.
std::string replyFields::text(std::string_view key) {
  const Json* v = obj ? obj->find(key) : nullptr;
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    typeError = true;
    return {};
  }
  return v->as_string();
}

int64_t replyFields::integer(std::string_view key) {
  const Json* v = obj ? obj->find(key) : nullptr;
  if (!v || v->is_null()) return 0;
  if (v->is_int()) return v->as_int();
  // A number the reader kept as text is accepted only if it parses as a decimal int64; otherwise
  // it counts as a wrong type and gives 0.
  if (v->is_number_text()) {
    if (auto n = meshd::frame::parseDecimalInt64(v->as_number_text())) return *n;
  }
  typeError = true;
  return 0;
}

// The pointer returned points into the decoded reply, so it must not be used after that document
// is gone. Null stands for missing, null and wrong type alike; only typeError tells the last one
// apart.
const Json* replyFields::object(std::string_view key) {
  const Json* v = obj ? obj->find(key) : nullptr;
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) {
    typeError = true;
    return nullptr;
  }
  return v;
}

const Json* replyFields::list(std::string_view key) {
  const Json* v = obj ? obj->find(key) : nullptr;
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) {
    typeError = true;
    return nullptr;
  }
  return v;
}

// The signer is held by reference and must outlive the agent, while the configuration and identity
// are the agent's own. The client is built from config_, since the config parameter has already
// been moved from.
nodeAgent::nodeAgent(const protocolSigner& signer, agentConfig config, nodeIdentity identity)
    : signer_(signer), config_(std::move(config)), identity_(std::move(identity)) {
  platform::http::ClientOptions opts;
  opts.min_tls13 = true;
  opts.ca_file = config_.CAFile;
  opts.max_idle_handles = 32;
  client_ = std::make_unique<platform::http::Client>(opts);
}

platform::Result<platform::http::ClientResponse> nodeAgent::exchange(
    const platform::Context& ctx, const std::string& method, const std::string& url, const std::string& body,
    platform::http::Headers headers, std::uint64_t maxBytes) {
  platform::http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers = std::move(headers);
  req.timeout = config_.HTTPTimeout;
  // The shorter limit wins: with an HTTPTimeout of 10 s and 3 s left in the context, the request
  // gets 3 s. A context whose time is used up fails here, before any request is made.
  if (auto left = ctx.remaining()) {
    req.timeout = std::min<std::chrono::nanoseconds>(req.timeout, *left);
    if (req.timeout <= std::chrono::nanoseconds::zero())
      return platform::fail(ErrorCode::Timeout, "context deadline exceeded");
  }
  req.max_response_bytes = maxBytes;
  req.keep_partial_answer = true;  // a long body is read only up to the limit
  req.stop = ctx.stop_token();
  return client_->do_request(req);
}

void nodeAgent::run(const platform::Context& ctx) {
  const auto interval = std::chrono::duration_cast<SteadyClock::duration>(config_.HeartbeatInterval);
  auto cycle = [&] {
    refreshChallengeProof(ctx);
    publishHeartbeat(ctx);
  };
  // The first cycle runs without waiting, so a restarted agent reports at once. The ticks are
  // counted from the end of this cycle.
  cycle();
  auto nextTick = SteadyClock::now() + interval;
  while (agentSleepUntil(ctx, nextTick)) {
    cycle();
    // A cycle longer than the interval leaves one tick waiting, which runs
    // at once; the ticks after it are dropped.
    nextTick += interval;
    // With a 60 s interval, a cycle begun at tick 60 that ends at 200 finds the next tick, 120,
    // already past. It is set to 200, so one cycle runs immediately, and the tick after that is
    // 260.
    if (auto now = SteadyClock::now(); nextTick <= now) nextTick = now;
  }
}

void nodeAgent::refreshChallengeProof(const platform::Context& ctx) {
  std::lock_guard lock(challengeMu_);
  auto token = readChallengeToken(config_.ChallengeToken);
  if (!token) {
    // A missing token file is the normal state before a token has been set, so it is passed over
    // without a log line.
    if (token.error().code() == ErrorCode::NotFound) return;
    platform::log::warn("node challenge token is invalid", {{"error", token.error()}});
    return;
  }
  // challengeKey_ is the token of the last proof written by this process. It starts empty and a
  // valid token has 48 characters, so the first cycle with a token always writes a proof.
  if (*token == challengeKey_) return;
  auto written = writeChallengeProof(ctx, signer_, config_, identity_);
  if (!written) {
    platform::log::error("failed to write node challenge proof", {{"error", written.error()}});
    return;
  }
  // Set only after a successful write, so a failed one is tried again in the next cycle. The value
  // is the token that writeChallengeProof read itself, which stays right even if the file changed
  // after the read above.
  challengeKey_ = *written;
  platform::log::info("node challenge proof is ready", {{"node_id", identity_.NodeID}});
}

// Tries the local address first and the public one only if that fails; the first 2xx answer gives
// "ok". The latency counts from before the first try, so a local probe that fails after 200 ms
// adds those 200 ms to the result of the second.
nodeAgent::readiness nodeAgent::readinessStatus(const platform::Context& ctx) {
  const auto start = SteadyClock::now();
  std::vector<std::string> candidates{config_.LocalReadinessURL};
  std::string own = trimTrailingSlashes(config_.BaseURL) + "/readyz";
  if (own != candidates.front()) candidates.push_back(own);
  for (const auto& url : candidates) {
    auto got = exchange(ctx, "GET", url, "", {}, 4096);
    if (!got) continue;
    if (got->status >= 200 && got->status <= 299) return {"ok", elapsedMillis(start)};
  }
  return {"degraded", elapsedMillis(start)};
}

platform::Result<Json> nodeAgent::signedHeartbeat(const platform::Context& ctx, const readiness& ready) {
  Json payload = Json::obj({{"node_id", identity_.NodeID},
                            {"node_type", "relay"},
                            {"owner_wallet_id", identity_.OwnerWallet},
                            {"node_wallet_id", identity_.WalletID},
                            {"status", ready.status},
                            {"source", "self_report"},
                            {"reported_at", agentUnixNow()},
                            {"protocol_version", identity_.Protocol},
                            {"crypto_profile", identity_.CryptoProfile},
                            {"signature_algorithm", "ML-DSA-65"},
                            {"base_url", identity_.BaseURL},
                            {"latency_ms", ready.latencyMS}});
  // The hash is taken before the signature field is added, so a verifier must leave that field out
  // when it computes the hash again. Any other field added to the payload belongs above this line,
  // or the signature will not cover it.
  auto hash = meshd::frame::canonicalHash(payload);
  if (!hash) return std::unexpected(hash.error());
  auto message = protocolMessageFromHash(*hash);
  if (!message) return std::unexpected(message.error());
  auto sig = signer_.Sign(ctx, *message);
  if (!sig) return std::unexpected(sig.error());
  payload["signature"] = meshd::frame::encodeBase64URLRaw(std::span<const std::uint8_t>(*sig));
  return payload;
}

void nodeAgent::publishHeartbeat(const platform::Context& ctx) {
  readiness ready = readinessStatus(ctx);
  auto payload = signedHeartbeat(ctx, ready);
  if (!payload) {
    platform::log::error("failed to sign Relay heartbeat", {{"error", payload.error()}});
    return;
  }
  auto body = platform::json::dump(*payload);
  if (!body) {
    platform::log::error("failed to sign Relay heartbeat", {{"error", body.error()}});
    return;
  }
  std::vector<std::string> relays = discoverRelays(ctx);
  std::vector<std::jthread> posts;
  posts.reserve(relays.size());
  for (const auto& relay : relays) {
    // The threads borrow ctx, body and ready, which is sound only because they are joined before
    // this method returns. Each has its own copy of the relay address. The body is serialized
    // once, so all relays get the same bytes and signature.
    posts.emplace_back([this, &ctx, &body, &ready, relay] {
      auto sent = postHeartbeat(ctx, relay, *body);
      if (!sent) {
        platform::log::warn("Relay heartbeat was not accepted", {{"relay", relay}, {"error", sent.error()}});
      } else {
        platform::log::info("Relay heartbeat accepted", {{"relay", relay}, {"status", ready.status}});
      }
    });
  }
  posts.clear();  // joins every post before the cycle ends
}

std::vector<std::string> nodeAgent::discoverRelays(const platform::Context& ctx) {
  // The bootstrap relays are in the list from the start, so they get the heartbeat even when none
  // of them answers the query.
  std::vector<std::string> list = config_.BootstrapURLs;
  for (const auto& boot : config_.BootstrapURLs) {
    auto got = exchange(ctx, "GET", boot + "/network/nodes?node_type=relay&status=active&limit=100", "", {},
                        kBoundedReplyBytes);
    if (!got || got->status != 200) continue;
    auto doc = decodeBoundedJSON(*got);
    if (!doc) continue;
    replyFields reply{&*doc};
    const Json* nodes = reply.list("nodes");
    if (!nodes) continue;
    std::vector<std::string> found;
    bool bad = reply.typeError;
    for (const Json& n : nodes->as_array()) {
      if (!n.is_object()) {
        // A null entry is skipped without harm, but an entry of another non-object type spoils the
        // whole reply.
        bad = !n.is_null() || bad;
        continue;
      }
      replyFields node{&n};
      std::string type = node.text("node_type"), status = node.text("status"), url = node.text("base_url");
      // Noted before the filter below, so a wrongly typed field counts even in an entry that would
      // have been left out.
      bad = bad || node.typeError;
      // The query already asks for active relays, but the answer is checked again because the
      // other side may ignore the filter.
      if (type != "relay" || status != "active") continue;
      url = trimTrailingSlashes(meshd::frame::trimSpace(url));
      if (!validHTTPSURL(url)) continue;
      found.push_back(std::move(url));
    }
    if (bad) continue;  // a reply that does not decode contributes nothing
    for (auto& url : found) {
      // Compared after trimming, so an address that differs only by a trailing slash is not added
      // twice.
      if (std::find(list.begin(), list.end(), url) == list.end()) list.push_back(std::move(url));
    }
  }
  // Sorting makes the order independent of which bootstrap relay named an address first.
  std::sort(list.begin(), list.end());
  return list;
}

platform::Status nodeAgent::postHeartbeat(const platform::Context& ctx, const std::string& relay,
                                          const std::string& payload) {
  platform::http::Headers h;
  h.set("Content-Type", "application/json");
  h.set("User-Agent", "warden/1");
  auto got =
      exchange(ctx, "POST", relay + "/network/node/heartbeat", payload, std::move(h), kBoundedReplyBytes);
  if (!got) return std::unexpected(got.error());
  // Only 202 counts as accepted; even a 200 is reported as a failure.
  if (got->status == 202) return {};
  std::string code;
  if (auto doc = decodeBoundedJSON(*got)) {
    replyFields reply{&*doc};
    if (const Json* err = reply.object("error")) {
      replyFields e{err};
      code = e.text("code");
    }
    // The code inside the "error" object is preferred, and one at the top level is the fallback.
    // Since it only enriches the message, a body that does not decode still gives the plain "HTTP
    // 403" form.
    if (code.empty()) code = reply.text("code");
  }
  return platform::fail(ErrorCode::Unavailable, "HTTP " + std::to_string(got->status) +
                                                    (code.empty() ? "" : " (" + clipReplyText(code) + ")"));
}

}  // namespace warden
