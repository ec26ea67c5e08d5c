/*
 * Signs a wallet up and pays its faucet grant, either on this node or through a primary, and
 * registers the routes for sign-up and faucet status. handleWalletSignup runs the steps in order:
 * parse, register the identity, look for an existing grant, forward, and only then load the local
 * signer and grant. Each step may end the request with its own answer. Once the identity is
 * registered, a missing signer or a grant that fails for a backend reason does not fail the
 * sign-up: the answer is still 200, with the faucet pending.
 */
#include "meshd/wallets/finance/signup_route.h"

#include <chrono>
#include <thread>

#include "meshd/frame/answers.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/request_context.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/frame/text.h"
#include "meshd/frame/transient_db_errors.h"
#include "meshd/ledger/ledger.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/wallets/balance_caches.h"
#include "meshd/wallets/finance/faucet_grant.h"
#include "meshd/wallets/finance/faucet_status.h"
#include "meshd/wallets/identity.h"
#include "meshd/wallets/signup_input.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace meshd::wallets {

using platform::json::Json;

namespace {

// Shared by every step after parsing, including the retries, the forward and the tool run, so a
// slow step leaves less time for those after it.
constexpr auto kSignupDeadline = std::chrono::seconds(8);

// A database that cannot be reached, a deadline that ran out or a transaction
// that lost to another: the sign-up may be sent again as it is.
std::string retryableReason(const platform::Error& err) {
  // The error codes are tested before the SQLSTATE, so a query cut off by the deadline is reported
  // as a timeout whatever state it carries.
  if (err.is(platform::ErrorCode::Timeout)) return "backend_timeout";
  if (err.is(platform::ErrorCode::Canceled)) return "backend_context_canceled";
  const std::string& state = err.sqlstate();
  // Class 08 covers connection failures, and 57P states such as 57P01 mean that the server is
  // shutting down or not accepting connections.
  if (frame::transientSqlState(state) || state.starts_with("08") || state.starts_with("57P"))
    return "postgres_error";
  if (err.is(platform::ErrorCode::Unavailable)) return "database_unavailable";
  // Empty means that sending again is not known to help; the handler then answers 500 instead of a
  // retryable 503.
  return "";
}

// A transaction chosen as a deadlock victim or failed on serialization left
// nothing behind: the step is run again, a few times, before it counts.
template <class Step>
auto retriedOnConflict(const platform::Context& ctx, Step step) -> decltype(step()) {
  for (int attempt = 1;; ++attempt) {
    auto out = step();
    // At most three attempts, with waits of 10 ms and 20 ms between them. The last error is
    // returned as it is, and no new attempt starts once the context is done.
    if (out || attempt == 3 || ctx.done()) return out;
    const std::string& state = out.error().sqlstate();
    // 40P01 is PostgreSQL's deadlock state and 40001 its serialization failure. Other errors
    // return at once, since nothing says their transaction would fare better a second time.
    if (state != "40P01" && state != "40001") return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
  }
}

}  // namespace

bool walletSignupAlreadyForwarded(frame::App& app, const platform::http::Request& req) {
  // The header alone proves nothing, as any client can send it: the request counts as forwarded
  // only when a registered peer also proves its identity.
  if (frame::trimSpace(req.header(kWalletSignupForwardedHeader)).empty()) return false;
  return traffic::relayPeerIDWithProof(app, req, traffic::PeerStanding::Registered).found;
}

// Has three outcomes the caller must tell apart: an empty one means go on locally, forwarded means
// the primary's answer stands, and a non-null answer without forwarded means the forward failed
// and the sign-up must not be granted here.
walletSignupForwardOutcome forwardWalletSignup(frame::App& app, const platform::Context& ctx,
                                               const platform::http::Request& req, const Json& payload) {
  // A sign-up that a peer already forwarded is handled here, which keeps relays from passing it
  // round in a circle.
  if (walletSignupAlreadyForwarded(app, req)) return {};
  std::vector<std::string> candidates = ledger::walletTransferForwardCandidates(app, ctx);
  if (candidates.empty()) return {};
  auto body = platform::json::dump(payload, {.escape = {.html = false}});
  if (!body) return {Json::obj({{"forward_error", body.error().message()}}), 0, false};
  ledger::walletWriteForwardCall spec;
  spec.Path = "/wallet/signup";
  spec.RouteGroup = "wallet_signup_forward";
  spec.MarkHeader = kWalletSignupForwardedHeader;
  // The key is derived from the payload, so the same sign-up sent again can be recognized as the
  // same write. Without an id the call goes out with no key set here.
  if (auto id = frame::stablePayloadID("wallet_signup_forward", payload)) spec.IdempotencyKey = *id;
  // Whatever the primary answers is the signup's answer.
  spec.NoAnswerReason = "wallet_signup_forward_failed";
  ledger::walletTransferForwardOutcome out =
      ledger::forwardWalletWriteOnce(app, ctx, candidates, *body, spec);
  return {std::move(out.answer), out.status, out.forwarded};
}

// Builds the success body for new, replayed and pending grants alike. Fields the faucet result
// lacks are left out rather than sent as null, and an empty registered word reads as "existing".
// identity may be null when the tool was not run or failed; the issuer's id is then omitted.
Json walletSignupResponse(std::string_view walletID, std::string_view registered,
                          const walletSignupFaucetResult& faucet, const faucetIdentity* identity) {
  Json r = Json::obj({{"status", "ok"},
                      {"wallet_id", frame::trimSpace(walletID)},
                      {"registered", registered.empty() ? std::string_view("existing") : registered},
                      {"faucet", faucet.responseMap()}});
  if (!faucet.Finality.empty()) {
    r["finality"] = faucet.Finality;
    r["faucet_finality"] = faucet.Finality;
  }
  if (!faucet.CertificateID.empty()) r["certificate_id"] = faucet.CertificateID;
  if (!faucet.SettlementID.empty()) r["settlement_id"] = faucet.SettlementID;
  if (faucet.LedgerHeight > 0) r["ledger_height"] = faucet.LedgerHeight;
  if (faucet.Duplicate) r["duplicate_noop"] = true;
  if (identity && isWalletID(identity->WalletID)) r["faucet_issuer_wallet_id"] = identity->WalletID;
  return r;
}

void handleWalletSignup(frame::App& app, platform::http::ResponseWriter& w,
                        const platform::http::Request& req, const Json& payload, frame::Instant start) {
  frame::stageTimings timings(start);
  // The order matters: the last stage is closed before the timings are written, and they go into
  // the headers before writeJSON sends the body.
  auto answer = [&](std::string_view lastStage, int status, const Json& body) {
    timings.finish(lastStage);
    timings.writeHeader(w);
    frame::writeJSON(w, status, body, start);
  };
  // Maps an error to an answer in order of precision: a sign-up error has its own status and
  // message, a passing backend failure gives 503 with retryable set, and the rest gives 500.
  auto refusal = [&](std::string_view lastStage, const platform::Error& err) {
    if (auto r = asWalletSignupError(err)) {
      return answer(lastStage, r->Status, Json::obj({{"error", r->Message}}));
    }
    if (std::string reason = retryableReason(err); !reason.empty()) {
      Json body = Json::obj({{"error", "wallet signup backend is unavailable"},
                             {"code", "WALLET_SIGNUP_BACKEND_UNAVAILABLE"},
                             {"details", Json::obj({{"reason", reason}, {"retryable", true}})}});
      if (!err.sqlstate().empty()) body["details"]["pg_code"] = err.sqlstate();
      return answer(lastStage, 503, body);
    }
    answer(lastStage, 500, Json::obj({{"error", err.message()}}));
  };

  const walletSignupInput input = parseWalletSignupInput(payload);
  timings.mark("parse");
  if (!input.Error.empty()) return answer("response", 400, Json::obj({{"error", input.Error}}));
  if (!app.hotPool()) {
    return answer("config_check", 503, Json::obj({{"error", "meshd database is not configured"}}));
  }
  const platform::Context ctx = frame::requestContext(req, kSignupDeadline);

  // Registered before anything about the faucet, so the wallet exists on this node even when the
  // grant is later made by a primary or stays pending.
  auto registered = retriedOnConflict(ctx, [&] { return registerSignupWalletIdentity(app, ctx, input); });
  if (!registered) return refusal("db_write", registered.error());
  timings.mark("wallet_identity");

  // A lookup error counts as no grant: the grant itself finds it again.
  if (auto found = existingSignupFaucetGrant(app, ctx, input); found && *found) {
    return answer("faucet_replay", 200, walletSignupResponse(input.WalletID, *registered, **found, nullptr));
  }

  walletSignupForwardOutcome fwd = forwardWalletSignup(app, ctx, req, payload);
  if (fwd.forwarded) return answer("primary_forward", fwd.status, fwd.answer);
  // A forward was tried and failed. Granting locally now could pay twice if the primary did act,
  // so the client gets a 503 with the details.
  if (!fwd.answer.is_null()) {
    return answer("primary_forward", 503,
                  Json::obj({{"error", "wallet signup primary is unavailable"},
                             {"code", "WALLET_SIGNUP_PRIMARY_UNAVAILABLE"},
                             {"details", fwd.answer}}));
  }

  // Loaded only once it is settled that this node makes the grant, which spares replays and
  // forwarded sign-ups the tool run.
  auto identity = appFaucetSigner(app).loadIdentity(ctx);
  if (!identity) {
    return answer("faucet_identity", 200,
                  walletSignupResponse(input.WalletID, *registered,
                                       pendingFaucet("faucet_signer_unavailable"), nullptr));
  }
  timings.mark("faucet_identity");
  std::string relayBase = frame::configuredRelayBaseURL();
  if (relayBase.empty()) relayBase = frame::requestRelayBaseURL(req);

  auto granted = retriedOnConflict(
      ctx, [&] { return registerWalletAndGrantFaucet(app, ctx, relayBase, input, *identity); });
  if (!granted) {
    platform::log::warn("wallet signup faucet grant failed",
                        {{"wallet_id", input.WalletID}, {"error", granted.error().message()}});
    // A sign-up error is a verdict on the request itself and is answered as such; other failures
    // go on to the lookup below.
    if (asWalletSignupError(granted.error())) return refusal("db_write", granted.error());
    // A concurrent sign-up of the wallet may hold the grant that this one
    // failed to make: the wallet has it, and the answer says so once that
    // grant committed (the look waits for the grants still running).
    if (auto found = existingSignupFaucetGrant(app, ctx, input, true); found && *found) {
      walletSignupFaucetResult r = std::move(**found);
      // The wallet does hold the grant, so the status is set to granted whatever the found row
      // says.
      r.Status = "granted";
      return answer("faucet_replay", 200, walletSignupResponse(input.WalletID, *registered, r, &*identity));
    }
    return answer("db_write", 200,
                  walletSignupResponse(input.WalletID, *registered,
                                       pendingFaucet(faucetGrantFailureReason(granted.error())), &*identity));
  }
  Json body = walletSignupResponse(input.WalletID, *registered, *granted, &*identity);
  std::string devFund = zkDevFundWallet(app, ctx);
  // Without a dev fund wallet of its own the faucet's wallet is named instead, and the field is
  // left out when neither is known.
  if (devFund.empty() && isWalletID(identity->WalletID)) devFund = identity->WalletID;
  if (!devFund.empty()) body["zk_dev_fund_wallet_id"] = devFund;
  answer("response", 200, body);
}

void registerSignupHandlers(frame::HandlerTable& table) {
  table.set("/wallet/signup",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
               const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleWalletSignup(app, w, req, payload, start); });
  // The status route ignores the payload and leads to the handler in faucet_status.cpp.
  table.set(
      "/network/relay/faucet/status",
      [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req, const Json&,
         frame::Instant start, const frame::RouteSpec&) { handleRelayFaucetStatus(app, w, req, start); });
}

}  // namespace meshd::wallets
