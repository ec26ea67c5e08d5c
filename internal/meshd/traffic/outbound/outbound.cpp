/*
 * Makes one HTTP call to a peer relay and keeps the bookkeeping around it. doRelayOutbound splits
 * the URL, fills in defaults, takes a slot from the scheduler, builds and signs the headers,
 * sends, and turns the answer into an outcome. That outcome goes to the scheduler first and to the
 * queue and circuit tables afterwards. Calls share the scheduler with its circuits and the HTTP
 * client, which is held by the App's traffic state or, without one, by the process. Nothing is
 * resent here: a failure worth another try is returned and recorded as "retry_wait".
 */
#include "meshd/traffic/outbound/outbound.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "meshd/frame/canonical.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/lattix_pool.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/traffic/state.h"
#include "platform/crypto/digest.h"
#include "platform/http/client.h"
#include "platform/log/log.h"

namespace meshd::traffic {

using platform::Error;
using platform::ErrorCode;
using platform::json::Json;
namespace http = platform::http;

namespace {

// Table writes that record a failure must not be lost because the caller's
// context is what ended: they get a short context of their own then.
constexpr std::chrono::seconds kRecordAfterEndLimit{2};

// Plain ASCII ranges, so the result does not depend on the locale. Bytes of 0x80 and above fall
// outside them whether char is signed or not, which is what makes escapedPath escape UTF-8 text.
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Characters a path may hold as they are; every other one is escaped.
bool pathChar(char c) {
  // "%" is left out on purpose: escapedPath handles it apart, since an existing escape must not be
  // escaped again. A string_view is searched because its length leaves out the terminator, so a
  // NUL byte does not match.
  return isUnreserved(c) || std::string_view("!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}
// Characters a host (with port) may hold.
bool hostChar(char c) {
  // "%" and the space are missing, so a host with an escape or a blank is refused rather than
  // rewritten. "@" is missing too, because relayOutboundTarget has cut the user info by then.
  return isUnreserved(c) || std::string_view("!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Percent escapes must be complete.
bool escapesValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two more bytes must follow the "%". In "/%2" it stands at index 1 of 3, and 1 + 2 >= 3
    // refuses the escape before s[i + 2] is read.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The path as sent: kept when every byte may stand as it is, else each byte
// that may not is written %XX (existing escapes stay).
std::string escapedPath(std::string_view raw) {
  // The common case returns a plain copy. A "%" may pass unchecked because relayOutboundTarget
  // runs escapesValid on the path before it calls this function.
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return c == '%' || pathChar(c); }))
    return std::string(raw);
  std::string out;
  // Each escape adds two bytes, so the spare 8 hold four escapes before the string has to grow.
  out.reserve(raw.size() + 8);
  for (char c : raw) {
    if (c == '%' || pathChar(c)) {
      out.push_back(c);
    } else {
      // The cast matters where char is signed: a byte such as 0xC3 would otherwise be formatted as
      // a negative number. With it "ü", the bytes C3 BC, becomes "%C3%BC".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// A host with an optional port: a bracketed IPv6 literal or a name, then
// nothing or ":" and digits.
bool validHost(std::string_view host) {
  if (host.empty()) return false;
  std::string_view port;
  if (host.front() == '[') {
    auto close = host.find(']');
    // Refuses a bracket that is not closed ("[::1") and an empty literal ("[]", where close is 1).
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    port = after;
    host = host.substr(1, close - 1);
    if (!std::all_of(host.begin(), host.end(), [](char c) { return isHex(c) || c == ':' || c == '.'; })) {
      return false;
    }
  } else {
    if (!std::all_of(host.begin(), host.end(), hostChar)) return false;
    // The last colon starts the port, so "h:8080" splits into "h" and ":8080". Both branches leave
    // port either empty or with its leading ":", which the common check below relies on.
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (host.empty()) return false;
  }
  // A lone ":" passes, because all_of over no characters is true: "h:" is a valid host with an
  // empty port, while "h:port" fails on its first letter.
  if (!port.empty()) {
    port.remove_prefix(1);  // the ":"
    if (!std::all_of(port.begin(), port.end(), isDigit)) return false;
  }
  return true;
}

// Hands back the caller's context while it still runs, so its own deadline goes on limiting the
// table writes.
platform::Context recordContext(const platform::Context& ctx) {
  return ctx.done() ? platform::Context().with_timeout(kRecordAfterEndLimit) : ctx;
}

// A request that cannot be sent as asked: a method that is no token, or an
// extra header whose name is no token or whose value would break the line.
std::optional<Error> requestFormError(const std::string& method,
                                      const std::vector<std::pair<std::string, std::string>>& headers) {
  // A method follows the same token grammar as a header name, so one check serves both. "GET
  // /evil" fails on the space, which would otherwise shift the parts of the request line.
  if (!http::valid_header_name(method)) {
    return Error(ErrorCode::InvalidArgument, fmt::format("invalid method \"{}\"", method));
  }
  for (const auto& [name, value] : headers) {
    if (!http::valid_header_name(name)) {
      return Error(ErrorCode::InvalidArgument, fmt::format("invalid header field name \"{}\"", name));
    }
    // The explicit length 3 keeps the NUL in the searched set; without it the view would end
    // before that byte and hold only CR and LF.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error(ErrorCode::InvalidArgument, fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  return std::nullopt;
}

std::string statusError(int status) {
  return fmt::format("HTTP {}", status);
}

// The HTTP client of the App (or of the process, for calls without one):
// connections to a peer are reused across calls.
http::Client& outboundClient(frame::App* app) {
  // The lock covers only the lazy creation, so calls do not wait for each other's transfers. The
  // returned reference is used after the lock is gone and relies on the state keeping its
  // shared_ptr in place while a call runs.
  if (app && app->traffic) {
    State& st = *app->traffic;
    std::lock_guard lock(st.outboundMu);
    if (!st.outboundClient) st.outboundClient = std::make_shared<http::Client>();
    return *st.outboundClient;
  }
  static http::Client process;
  return process;
}

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t millisOf(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The peer id of the relay being called: that of its configured or registered
// base URL when the caller names one, else that of the URL's scheme and host.
std::string receiverPeerID(const relayOutboundRequest& req, const std::string& target) {
  // Normalising serves only as the test for a usable base URL; the id is taken from the text as
  // the caller gave it.
  if (!frame::normalizeRelayBaseURL(req.PeerBaseURL).empty())
    return frame::stableRelayPeerID(req.PeerBaseURL);
  return frame::stableRelayPeerID(target);
}

// The node's peer proof over what goes on the wire, for this receiver only;
// nothing when the node has no key, no nonce can be drawn or the URL gives no
// request target (the send then fails anyway).
void addPeerProof(frame::App* app, http::Headers& headers, const std::string& nodeID,
                  const std::string& receiverID, const std::string& method, const std::string& url,
                  std::string_view body) {
  auto key = nodeSigningKey(app);
  if (!key) return;
  // The signed target comes from the full URL and so includes the query, unlike the path that
  // relayOutboundTarget returns.
  auto target = http::request_target(url);
  if (!target) return;
  auto nonce = newPeerRequestNonce();
  if (!nonce) {
    platform::log::warn("peer call sent unsigned", {{"error", nonce.error().message()}});
    return;
  }
  auto proof = signPeerRequest(key->secretKey,
                               {.peerID = nodeID,
                                .receiverID = receiverID,
                                .method = method,
                                .pathAndQuery = *target,
                                .timestamp = unixSeconds(),
                                .nonce = *nonce},
                               body);
  if (proof) proof->applyTo(headers);
}

}  // namespace

relayOutboundTargetParts relayOutboundTarget(std::string_view url) {
  // Control characters are refused before any parsing, so a trailing line break makes the whole
  // URL unusable. The cast keeps bytes of 0x80 and above from counting as below 0x20 where char is
  // signed; they are escaped later if they stand in the path.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return {};
  }
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  // scheme ":" "//" authority path ["?" query]
  std::size_t i = 0;
  if (url.empty() || !isAlpha(url[0])) return {};
  while (i < url.size() &&
         (isAlpha(url[i]) || isDigit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i == url.size() || url[i] != ':') return {};
  const std::string scheme = frame::asciiLower(url.substr(0, i));
  std::string_view rest = url.substr(i + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  // Without a slash the position is npos: the substr below then takes all of rest as authority,
  // and the path stays empty.
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!validHost(authority) || !escapesValid(path)) return {};
  return {scheme + "://" + std::string(authority), escapedPath(path)};
}

// Worked out anew on each call from the configured base URL; nothing is cached, so the headers and
// the proof follow the setting as it stands at that moment.
relayNodeIdentity relayOutboundNodeIdentity() {
  relayNodeIdentity id;
  id.originBaseURL = frame::normalizeRelayBaseURL(frame::configuredRelayBaseURL());
  id.nodeID = frame::stableRelayPeerID(frame::trimSpace(id.originBaseURL).empty()
                                           ? std::string_view("local")
                                           : std::string_view(id.originBaseURL));
  return id;
}

http::Headers relayInternalHeaders(std::string_view requestClass, std::string_view routeGroup,
                                   std::string_view idempotencyKey, const frame::App* app) {
  const relayNodeIdentity id = relayOutboundNodeIdentity();
  std::string nodeName = id.nodeID;
  // The first variable that is not blank wins, and its value is sent as read, with surrounding
  // spaces. If both are missing or blank, the node id stays as the name.
  for (const char* key : {"RELAY_NODE_NAME", "HOSTNAME"}) {
    auto v = frame::lookupEnv(key);
    if (v && !frame::trimSpace(*v).empty()) {
      nodeName = *v;
      break;
    }
  }
  const std::string version = app && !app->cfg.Version.empty() ? app->cfg.Version : std::string("dev");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The nanosecond time sets the trace ids of repeated calls apart, whereas the idempotency key
  // stays the same for a repeat. If no id can be formed, the header is sent empty.
  const std::string traceID =
      frame::stablePayloadID("trace", Json::obj({{"time", static_cast<int64_t>(nanos)},
                                                 {"node_id", id.nodeID},
                                                 {"route_group", std::string(routeGroup)}}))
          .value_or("");
  http::Headers h;
  h.reserve(9);
  h.set("X-Orvek-Role", "relay");
  h.set("User-Agent", "Orvek-Relay/" + version + " node=" + id.nodeID + " role=relay");
  h.set("X-Orvek-Node-ID", id.nodeID);
  h.set("X-Orvek-Node-Name", nodeName);
  h.set("X-Orvek-Request-Class", requestClass);
  h.set("X-Orvek-Route-Group", routeGroup);
  h.set("X-Orvek-Trace-ID", traceID);
  h.set("X-Orvek-Idempotency-Key", idempotencyKey);
  h.set("X-Orvek-Origin-Base-URL", id.originBaseURL);
  return h;
}

std::string relayBytesHash(std::string_view body) {
  return platform::crypto::sha256Hex(body);
}

// Classes and groups are compared exactly, so "p1" does not count as "P1". The answer concerns
// successes only: doRelayOutbound writes a row for a failed call whatever this returns, once the
// URL has parsed.
bool relayShouldPersistSuccessfulOutbound(std::string_view requestClass, std::string_view routeGroup) {
  if (frame::envBool(std::string(kOutboundTraceAllEnv), false)) return true;
  if (requestClass == "P0" || requestClass == "P1") return true;
  return routeGroup == "events_wakeup" || routeGroup == "transfer_forward" ||
         routeGroup == "wallet_signup_forward";
}

// The stages run in a fixed order: parse, keys, "queued" row, slot, "running" row, form check,
// headers, send, report, final row. Each early return fills out.error. The outcome stays empty
// when the URL or the form is refused, and is "retry_wait" when no slot or no answer was had.
relayOutboundResult doRelayOutbound(frame::App* app, const platform::Context& ctx,
                                    const relayOutboundRequest& req) {
  relayOutboundResult out;
  const std::string method = req.Method.empty() ? std::string("GET") : req.Method;
  // The parsed parts serve for the scheduler, the keys and the rows. The request itself goes out
  // with req.URL as given.
  const auto [target, path] = relayOutboundTarget(req.URL);
  if (target.empty()) {
    out.error = Error(ErrorCode::InvalidArgument, fmt::format("invalid outbound URL: {}", req.URL));
    return out;
  }
  const std::string group = req.RouteGroup.empty() ? relayOutboundRouteGroup(path) : req.RouteGroup;
  const std::string requestClass = req.RequestClass.empty() ? std::string("P2") : req.RequestClass;
  const int64_t maxBytes =
      req.MaxResponseBytes <= 0 ? kDefaultOutboundMaxResponseBytes : req.MaxResponseBytes;
  const std::string payloadHash = relayBytesHash(req.Body);
  std::string idempotencyKey = req.IdempotencyKey;
  if (idempotencyKey.empty()) {
    // A repeat of the same call yields the same key, and through it the same QueueKey below, so it
    // updates the existing row instead of adding one.
    idempotencyKey =
        frame::stablePayloadID(
            "outbound",
            Json::obj(
                {{"method", method}, {"target", target}, {"path", path}, {"payload_hash", payloadHash}}))
            .value_or("");
  }
  const relayEffectiveTrafficPolicy policy = relayTrafficPolicy(app, ctx);

  relayOutboundQueueRow row;
  row.QueueKey =
      frame::stablePayloadID(
          "outbound_queue",
          Json::obj({{"target", target}, {"route_group", group}, {"idempotency_key", idempotencyKey}}))
          .value_or("");
  row.TargetBaseURL = target;
  row.RequestClass = requestClass;
  row.RouteGroup = group;
  row.Method = method;
  row.Path = path;
  row.IdempotencyKey = idempotencyKey;
  row.PayloadHash = payloadHash;
  const bool record = relayShouldPersistSuccessfulOutbound(requestClass, group);
  // Attempt 0 marks a call that has not got its slot yet. Success is not known here, so a call
  // outside the recording rule first appears in the table when it fails.
  if (record) upsertRelayOutboundQueue(app, ctx, kQueueQueued, 0, 0, "", row);

  relayOutboundScheduler& scheduler = outboundScheduler(app);
  // The slot is a local that lives until this function returns, so it spans the transfer and the
  // table writes, and the early returns give it back too.
  auto slot = scheduler.acquire(ctx, target, group, policy);
  if (!slot) {
    // The text is copied here because the error itself is moved into the result further down. Only
    // an open circuit supplies a next attempt time; the attempt stays 0, as nothing was sent.
    const std::string text = slot.error().error.message();
    if (slot.error().circuitOpen) row.NextAttemptAt = slot.error().circuitOpen->OpenUntil;
    const platform::Context rctx = recordContext(ctx);
    upsertRelayOutboundQueue(app, rctx, kQueueRetryWait, 0, 0, text, row);
    upsertRelayPeerCircuitState(app, rctx, target, group, 0, text);
    out.outcome = std::string(kOutcomeRetryWait);
    out.error = std::move(slot.error().error);
    out.circuitOpen = std::move(slot.error().circuitOpen);
    return out;
  }
  if (record) upsertRelayOutboundQueue(app, ctx, kQueueRunning, 1, 0, "", row);

  // Checked after the slot is taken and the row is "running", so the refusal is recorded as
  // "terminal_failed". The scheduler gets no report: a malformed request says nothing about the
  // peer and must not count against its circuit.
  if (auto err = requestFormError(method, req.Headers)) {
    upsertRelayOutboundQueue(app, recordContext(ctx), kQueueTerminalFailed, 1, 0, err->message(), row);
    out.error = std::move(err);
    return out;
  }

  const relayNodeIdentity identity = relayOutboundNodeIdentity();
  http::ClientRequest creq;
  creq.method = method;
  creq.url = req.URL;
  creq.body = req.Body;
  if (!req.Body.empty()) {
    creq.headers.set("Content-Type", frame::trimSpace(req.ContentType).empty()
                                         ? std::string_view("application/json")
                                         : req.ContentType);
  }
  // From here on a later set replaces an earlier one: defaults first, then the internal headers,
  // then the caller's, and the proof last.
  creq.headers.set("Accept", "application/json");
  for (const auto& f : relayInternalHeaders(requestClass, group, idempotencyKey, app))
    creq.headers.set(f.name, f.value);
  for (const auto& [name, value] : req.Headers) creq.headers.set(name, value);
  // The proof speaks for this node over exactly what is sent, so no caller
  // header replaces it.
  addPeerProof(app, creq.headers, identity.nodeID, receiverPeerID(req, target), method, req.URL, req.Body);
  creq.max_response_bytes = static_cast<std::uint64_t>(maxBytes);
  // Keeps status and headers when reading the body fails, so the code below can still judge the
  // answer and return the part that arrived.
  creq.keep_partial_answer = true;
  // Following a redirect would hand the proof headers to whatever host the
  // answer names; a 3xx is the peer's answer.
  creq.follow_redirects = false;
  creq.stop = ctx.stop_token();
  // The shorter of the policy's limit and the caller's remaining time applies: 10 s against 3 s
  // left gives 3 s. Time that has run out is raised to 1 ms, so the client is not handed a zero or
  // negative timeout.
  auto timeout = policy.HTTPTimeout;
  if (auto left = ctx.remaining()) timeout = std::min<std::chrono::nanoseconds>(timeout, *left);
  creq.timeout = std::max<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(1));

  const auto sentAt = std::chrono::steady_clock::now();
  platform::Result<http::ClientResponse> resp = [&]() -> platform::Result<http::ClientResponse> {
    // A context that ended while waiting for the slot takes the same path as a failed send,
    // without a connection being made.
    if (auto err = contextError(ctx)) return std::unexpected(std::move(*err));
    return outboundClient(app).do_request(creq);
  }();
  if (!resp) {
    const std::string text = resp.error().message();
    // Status 0 with the failure flag stands for "no answer". The report comes before the circuit
    // write because that write mirrors the in-memory circuit, which has to include this failure by
    // then.
    scheduler.report(target, group, 0, true, policy);
    const platform::Context rctx = recordContext(ctx);
    upsertRelayPeerCircuitState(app, rctx, target, group, 0, text);
    row.NextAttemptAt = relayOutboundRetryDecision(0, {}, true, policy).nextAttemptAt;
    upsertRelayOutboundQueue(app, rctx, kQueueRetryWait, 1, 0, text, row);
    out.elapsedMS = millisOf(std::chrono::steady_clock::now() - sentAt);
    out.outcome = std::string(kOutcomeRetryWait);
    out.error = std::move(resp.error());
    return out;
  }

  std::optional<Error> readError;
  if (resp->body_error) {
    // The size error is reworded to name the limit in force, for example 2097152 by default; other
    // read errors pass on unchanged.
    readError = resp->body_error->code() == ErrorCode::TooLarge
                    ? Error(ErrorCode::TooLarge, fmt::format("response body exceeds max bytes: {}", maxBytes))
                    : std::move(*resp->body_error);
  }
  const int status = resp->status;
  const relayRetryDecision decision =
      relayOutboundRetryDecision(status, resp->headers, readError.has_value(), policy);
  scheduler.report(target, group, status, readError.has_value(), policy);

  std::string_view state;
  std::string errorText;
  // A read error is tested first, so a 200 whose body broke off is stored as "retry_wait" with the
  // read error's text and not as a success.
  if (readError) {
    state = kQueueRetryWait;
    errorText = readError->message();
  } else if (decision.outcome == kOutcomeTerminal) {
    state = kQueueTerminalFailed;
    errorText = statusError(status);
  } else if (decision.outcome == kOutcomeRetryWait) {
    state = kQueueRetryWait;
    errorText = statusError(status);
  } else {
    state = kQueueSuccess;
  }
  // A success outside the recording rule touches neither table; every other result writes both.
  if (record || state != kQueueSuccess) {
    const platform::Context rctx = recordContext(ctx);
    row.NextAttemptAt = decision.nextAttemptAt;
    upsertRelayOutboundQueue(app, rctx, state, 1, status, errorText, row);
    upsertRelayPeerCircuitState(app, rctx, target, group, status, errorText);
  }

  // Moved only now, since the retry decision above still needed the headers. Body and headers are
  // returned beside an error as well, so a caller can read what the peer said along with a 4xx or
  // 5xx.
  out.status = status;
  out.body = std::move(resp->body);
  out.headers = std::move(resp->headers);
  out.elapsedMS = millisOf(resp->head_elapsed);
  out.outcome = decision.outcome;
  if (readError) {
    out.error = std::move(readError);
  } else if (state != kQueueSuccess) {
    // The error code tells the caller whether another try makes sense: Unknown for a terminal
    // status, Unavailable for one that may be retried.
    out.error =
        Error(decision.outcome == kOutcomeTerminal ? ErrorCode::Unknown : ErrorCode::Unavailable, errorText);
  }
  return out;
}

}  // namespace meshd::traffic
