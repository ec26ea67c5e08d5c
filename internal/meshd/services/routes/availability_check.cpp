/*
 * Runs one availability check of an agent and condenses it into a result and a record ready for
 * storage. The steps go in a fixed order: obtain a challenge, look for the DNS proof, read the
 * health document, then post the challenge and a dry-run test side by side. One failure slot is
 * shared by the steps, and a later step runs while that slot is still empty. The challenge ties
 * them together: its nonce may appear in DNS, is sent to the agent and is part of the signed text.
 * The record is returned, not written to the database here.
 */
#include "meshd/services/routes/availability_check.h"

#include <future>
#include <thread>

#include <fmt/format.h>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/services/routes/agent_client.h"
#include "meshd/services/routes/challenges.h"
#include "meshd/services/records.h"
#include "meshd/services/signature_checks.h"
#include "meshd/services/signing.h"
#include "meshd/services/state.h"

namespace meshd::services {

namespace {

// Both ends count: 200 and 299 pass, while 199 and a 304 do not.
bool checkOK2xx(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace

std::chrono::seconds serviceRegistryHealthTimeout() {
  // A setting of 0 or -3 becomes one second, so a request is left some time to finish.
  return std::chrono::seconds(std::max<int64_t>(1, frame::envInt("SERVICE_HEALTH_TIMEOUT_SECONDS", 5)));
}

std::chrono::nanoseconds serviceRegistryDNSProofTimeout() {
  using namespace std::chrono_literals;
  auto d = frame::envDuration("SERVICE_REGISTRY_DNS_PROOF_TIMEOUT", 1200ms);
  // A setting of 20 ms becomes 100 ms and one of 30 s becomes 5 s. The type is spelled out because
  // the two literals have different duration types and clamp needs a single one.
  return std::clamp<std::chrono::nanoseconds>(d, 100ms, 5s);
}

// The proof is waived when three things hold at once: the service is hosted as official_only, the
// agent is marked official, and its operator wallet equals the service's owner wallet. If one of
// them is missing, DNS must vouch for the agent.
bool serviceRegistryDNSProofRequired(const Json& agent, const Json& service) {
  const bool ownOfficial = stringFromMap(service, "host_mode") == "official_only" &&
                           serviceRegistryTruthy(frame::member(agent, "official")) &&
                           frame::valueToLegacyString(frame::member(agent, "operator_wallet_id")) ==
                               frame::valueToLegacyString(frame::member(service, "owner_wallet_id"));
  return !ownOfficial;
}

// Either TXT record is enough: the one with the agent id can stay in place between checks, while
// the one with the nonce fits a single challenge. Values are compared whole and case-sensitively,
// and a failed lookup counts as no proof.
bool serviceRegistryDNSProofPresent(frame::App& app, const platform::Context& ctx, std::string_view domain,
                                    std::string_view agentID, std::string_view nonce) {
  auto lookupCtx = ctx.with_timeout(serviceRegistryDNSProofTimeout());
  auto records =
      serviceRegistryState(app).txtResolver->lookupTXT(lookupCtx, "_orvek-service." + std::string(domain));
  if (!records) return false;
  const std::string byAgent = "orvek-service-agent=" + std::string(agentID);
  const std::string byNonce = "orvek-service-challenge=" + std::string(nonce);
  for (const auto& r : *records) {
    if (r == byAgent || r == byNonce) return true;
  }
  return false;
}

// Copies three named fields, so the "created" value of a reused challenge does not reach the
// agent. The relay address is added when APP_URL is not blank.
Json serviceRegistryChallengeRequestBody(const Json& challenge) {
  Json body = Json::object();
  for (std::string_view k : {"challenge_id", "nonce", "expires_at"}) body[k] = frame::member(challenge, k);
  std::string relay(frame::trimSpace(frame::envString("APP_URL", "")));
  if (!relay.empty()) body["relay_base_url"] = relay;
  return body;
}

// An error object with code "X" and message "Y" gives "X: Y"; with one of the two, that one is
// returned. An error that is not an object is turned into text, and an absent one gives an empty
// string, which the caller replaces with its own wording.
std::string serviceRegistryHTTPErrorMessage(const Json& decoded) {
  const Json* e = decoded.find("error");
  if (!e) return "";
  if (e->is_object()) {
    std::string code = stringFromMap(*e, "code"), message = stringFromMap(*e, "message");
    if (!code.empty() && !message.empty()) return code + ": " + message;
    if (!message.empty()) return message;
    return code;
  }
  return frame::valueToLegacyString(*e);
}

serviceRegistryCheckResult serviceRegistryRunAvailabilityCheck(frame::App& app, const platform::Context& ctx,
                                                               const Json& agent, const Json& service) {
  // The steady clock is immune to wall-clock changes. It starts before the challenge is fetched,
  // so the latency covers database, DNS and HTTP time together, not just the agent's answer.
  const auto begin = std::chrono::steady_clock::now();
  const std::string agentID = stringFromMap(agent, "agent_id");
  serviceRegistryCheckResult out;
  Json details = Json::object();
  // These stay null until their step is reached: a null http_status in the record means the health
  // endpoint was not asked.
  Json httpStatus, challengeID, bodyHash;
  std::string failCode, failMessage;
  auto fail = [&](std::string code, std::string message) {
    // The first failure wins, so the record names the step that broke the check and not a
    // consequence of it.
    if (failCode.empty()) {
      failCode = std::move(code);
      failMessage = std::move(message);
    }
  };

  Json challenge;
  auto got = serviceRegistryGetOrCreateChallenge(app, ctx, agentID);
  if (!got) {
    details["challenge"] = Json();
    fail("AGENT_CHALLENGE_CREATE_FAILED", got.error().Message);
  } else {
    challenge = got->first;
    details["challenge"] = challenge;
    if (got->second) details["challenge_reused"] = true;
    challengeID = frame::member(challenge, "challenge_id");
  }

  // The order of the conditions matters: no DNS query is made after an earlier failure or where
  // the proof is waived.
  if (failCode.empty() && serviceRegistryDNSProofRequired(agent, service) &&
      !serviceRegistryDNSProofPresent(app, ctx, stringFromMap(agent, "domain"), agentID,
                                      stringFromMap(challenge, "nonce"))) {
    fail("AGENT_DNS_CHALLENGE_FAILED", "DNS TXT challenge not found");
  }

  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(serviceRegistryHealthTimeout());
  if (failCode.empty()) {
    auto health = serviceRegistryGetJSON(app, ctx, stringFromMap(agent, "health_url"), timeout);
    // Kept before it is judged, so a failed check still shows, say, a 503. It is the health
    // endpoint's status; those of the two later calls are not recorded here.
    httpStatus = health.status;
    if (health.err || !checkOK2xx(health.status)) {
      std::string msg = health.err ? std::string(frame::trimSpace(*health.err)) : "";
      fail("AGENT_HTTP_CHALLENGE_FAILED", msg.empty() ? "health endpoint failed" : msg);
    } else {
      // Hashed from the raw body, not the decoded document. The hash stays in the record even when
      // a mismatch below causes the document itself to be dropped.
      bodyHash = serviceRegistryDigestB64(health.raw);
      const Json& doc = health.decoded;
      if (frame::valueToLegacyString(frame::member(doc, "service_id")) !=
          stringFromMap(service, "service_id")) {
        fail("AGENT_TEST_OPERATION_FAILED", "health response service_id mismatch");
      } else {
        std::string profile = frame::valueToLegacyString(frame::member(doc, "api_profile"));
        // The reported profile has to match the service and the agent record, so two records that
        // disagree with each other fail here whatever the agent reports.
        if (profile != stringFromMap(service, "api_profile") ||
            profile != stringFromMap(agent, "api_profile")) {
          fail("AGENT_API_PROFILE_INCOMPATIBLE", "api_profile mismatch");
        } else if (frame::valueToLegacyString(frame::member(doc, "version")) !=
                   stringFromMap(agent, "version")) {
          fail("AGENT_VERSION_INCOMPATIBLE", "version mismatch");
        }
      }
      details["health"] = doc;
    }
  }

  if (failCode.empty()) {
    std::string base = stringFromMap(agent, "base_url");
    while (!base.empty() && base.back() == '/') base.pop_back();
    const Json challengeBody = serviceRegistryChallengeRequestBody(challenge);
    const Json testBody =
        Json::obj({{"dry_run", true}, {"service_id", stringFromMap(service, "service_id")}});
    // Both calls go out together; each hands back its one result.
    auto challengeCall = std::async(std::launch::async, [&] {
      return serviceRegistryPostJSON(app, ctx, base + "/.well-known/orvek/service-challenge", challengeBody,
                                     timeout);
    });
    auto testCall = std::async(std::launch::async, [&] {
      return serviceRegistryPostJSON(app, ctx, base + "/.well-known/orvek/service-test", testBody, timeout);
    });
    // Both results are collected before base, the bodies and the timeout leave scope, since the
    // lambdas hold them by reference. The wait is about that of the slower call: 300 ms and 400 ms
    // take about 400 ms, not 700.
    auto answer = challengeCall.get();
    auto test = testCall.get();
    // An answer that is not an object is treated as an empty one, so the field lookups below find
    // nothing and the check fails on the mismatch.
    const Json& decoded = answer.decoded.is_object() ? answer.decoded : Json::object();
    // Taken before the answer is judged, so a rejected signature is still recorded.
    out.proofSignature = stringFromMap(decoded, "signature");
    if (answer.err) {
      fail("AGENT_HTTP_CHALLENGE_FAILED", *answer.err);
    } else if (!checkOK2xx(answer.status)) {
      std::string msg = serviceRegistryHTTPErrorMessage(decoded);
      if (frame::trimSpace(msg).empty())
        msg = fmt::format("challenge endpoint returned HTTP {}", answer.status);
      fail("AGENT_HTTP_CHALLENGE_FAILED", msg);
    } else if (frame::valueToLegacyString(frame::member(decoded, "agent_id")) != agentID ||
               frame::valueToLegacyString(frame::member(decoded, "challenge_id")) !=
                   frame::valueToLegacyString(challengeID)) {
      fail("AGENT_SIGNATURE_INVALID", "challenge response mismatch");
    } else {
      // Rebuilds the signed text from the challenge held here, not from the answer. "ts" carries
      // the expiry exactly as it was sent; formatting it anew could change the text and break
      // verification.
      const std::string signing = serviceRegistryCanonicalBuild(
          "service_health_challenge", {{"agent_id", agentID},
                                       {"challenge_id", frame::valueToLegacyString(challengeID)},
                                       {"nonce", stringFromMap(challenge, "nonce")},
                                       {"ts", stringFromMap(challenge, "expires_at")}});
      if (!serviceRegistryVerifySignature(app, ctx, signing, out.proofSignature,
                                          stringFromMap(agent, "agent_pubkey"), "AGENT_SIGNATURE_INVALID"))
        fail("AGENT_SIGNATURE_INVALID", "challenge signature invalid");
    }
    details["challenge_response"] = decoded;
    // The test call has already run, but its outcome counts after the challenge answer has passed.
    // It is judged by transport error and status alone.
    if (failCode.empty() && (test.err || !checkOK2xx(test.status))) {
      std::string msg = test.err ? std::string(frame::trimSpace(*test.err)) : "";
      fail("AGENT_TEST_OPERATION_FAILED", msg.empty() ? "test operation failed" : msg);
    }
  }

  out.ok = failCode.empty();
  out.latencyMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  out.errorCode = out.ok ? Json() : Json(failCode);
  out.errorMessage = out.ok ? Json() : Json(failMessage);
  // A failed check keeps no body the agent sent: the stored details are
  // public (the agent health route), and a failing address may not be the
  // agent's at all.
  if (!out.ok) {
    details.as_object().erase("health");
    details.as_object().erase("challenge_response");
  }
  // Built after the erasure above, because the details are placed in the record at this point.
  out.record = Json::obj({{"agent_id", agentID},
                          {"service_uid", stringFromMap(agent, "service_uid")},
                          {"status", out.ok ? "success" : "failed"},
                          {"latency_ms", out.latencyMS},
                          {"http_status", httpStatus},
                          {"challenge_id", challengeID},
                          {"error_code", out.errorCode},
                          {"error_message", out.errorMessage},
                          {"response_body_hash", bodyHash},
                          {"proof_signature", out.proofSignature},
                          {"details", details}});
  return out;
}

}  // namespace meshd::services
