/*
 * Finds votes whose follow-up has stalled and, with --apply, asks the relay to resume them.
 * runGovernance parses the flags and sets one deadline. reconcileGovernance then fetches the vote
 * list, reads a vote's detail, lets governanceRecoveryAction classify it, and either notes the
 * action or posts a finalize request before moving to the next vote. Requests run one after
 * another and share the client and the deadline, so a long list draws on a single time budget. The
 * first failed request ends the run.
 */
#include "governance.h"

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "client.h"
#include "commands.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "output.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"

namespace meshctl {

namespace json = platform::json;
using meshd::frame::trimSpace;
using meshd::tools::FlagSet;

namespace {

constexpr std::uint64_t kGovernanceAnswerLimit = 4u << 20;

std::string governanceText(const json::Json* v) {
  return v ? meshd::frame::relayString(*v) : std::string();
}

// A missing stage, or one that is not an object, reads as an empty status. That matches none of
// the states governanceRecoveryAction looks for, so such a stage asks for no recovery.
std::string stageStatus(const json::Json& detail, std::string_view stage) {
  const json::Json* s = detail.find(stage);
  if (!s || !s->is_object()) return "";
  return governanceText(s->find("status"));
}

struct GovernanceRun {
  platform::http::Client client;
  std::chrono::steady_clock::time_point deadline;
};

// One request under the run's deadline; the decoded answer (null for a blank one).
platform::Result<json::Json> governanceJSONRequest(GovernanceRun& run, const std::string& method,
                                                   const std::string& url, const json::Json* body) {
  platform::http::ClientRequest req;
  req.method = method;
  req.url = url;
  if (body) {
    req.body = compactJSON(*body);
    req.headers.set("Content-Type", "application/json");
  }
  // The time left is worked out anew for this request: with a 30 second timeout and 12 seconds
  // spent, it gets 18. With nothing left it fails here, before anything is sent.
  auto left = run.deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero())
    return platform::fail(platform::ErrorCode::Timeout,
                          fmt::format("{} {}: context deadline exceeded", method, url));
  req.timeout = left;
  req.max_response_bytes = kGovernanceAnswerLimit;
  req.keep_partial_answer = true;
  auto resp = run.client.do_request(req);
  if (!resp) return std::unexpected(std::move(resp.error()).wrap(fmt::format("{} {}", method, url)));
  // Hitting the size limit is let through, so an oversized error page still reports its HTTP
  // status below; what was read of a 2xx body goes on to the parser.
  if (resp->body_error && resp->body_error->code() != platform::ErrorCode::TooLarge)
    return std::unexpected(std::move(*resp->body_error).wrap(fmt::format("{} {}", method, url)));
  if (resp->status < 200 || resp->status > 299)
    return platform::fail(platform::ErrorCode::Unavailable, fmt::format("{} {}: HTTP {}: {}", method, url,
                                                                        resp->status, trimSpace(resp->body)));
  // The finalize call is judged by success alone and its answer is not read, so a blank 2xx body
  // must count as success. A body with text in it still has to parse.
  if (trimSpace(resp->body).empty()) return json::Json();
  auto v = json::parse(resp->body);
  if (!v)
    return platform::fail(platform::ErrorCode::InvalidArgument,
                          fmt::format("decode {} {}: {}", method, url, v.error().message()));
  return std::move(*v);
}

json::Json governanceItem(const std::string& id, const std::string& action, const char* status) {
  return json::Json::rec({{"proposal_id", id}, {"action", action}, {"status", status}});
}

// The report so far, and the error that stopped the run (if any).
struct GovernanceReconcileOutcome {
  json::Json report;
  std::optional<platform::Error> error;
};

GovernanceReconcileOutcome reconcileGovernance(GovernanceRun& run, const std::string& url, bool apply) {
  GovernanceReconcileOutcome out;
  const std::string base = trimTrailingSlashes(trimSpace(url));
  if (base.empty()) {
    out.error = platform::Error(platform::ErrorCode::InvalidArgument, "relay URL is empty");
    return out;
  }
  auto list = governanceJSONRequest(run, "GET", base + "/network/votes", nullptr);
  if (!list) {
    out.error = std::move(list.error());
    return out;
  }
  const json::Json* votes = list->find("votes");
  const bool isList = votes && votes->is_array();
  int64_t actionable = 0, applied = 0;
  json::Json items = json::Json::array();
  // Captures by reference, so a call at an early exit shows the counts as they stand then.
  // "scanned" is the full list length, including entries skipped for lack of an id.
  auto report = [&] {
    return json::Json::rec({{"mode", apply ? "apply" : "dry-run"},
                            {"server_time", governanceText(list->find("server_time"))},
                            {"scanned", isList ? static_cast<int64_t>(votes->as_array().size()) : 0},
                            {"actionable", actionable},
                            {"applied", applied},
                            {"items", items}});
  };
  if (isList) {
    for (const auto& el : votes->as_array()) {
      const std::string id = el.is_object() ? governanceText(el.find("vote_id")) : std::string();
      if (id.empty()) continue;
      // The id comes from the node's answer: one path segment, whatever it holds.
      auto detail = governanceJSONRequest(run, "GET", base + "/network/votes/" + pathEscape(id), nullptr);
      if (!detail) {
        out.report = report();
        out.error = std::move(detail.error());
        return out;
      }
      const std::string action = governanceRecoveryAction(*detail);
      if (action.empty()) continue;
      // Counted before the POST, so a vote whose finalize request fails adds to actionable but not
      // to applied.
      ++actionable;
      if (!apply) {
        items.as_array().push_back(governanceItem(id, action, "would_requeue"));
        continue;
      }
      // The key depends on the vote id alone, so a second run sends the same key for the same
      // vote: id 42 gives "governance-reconcile:42".
      const json::Json body =
          json::Json::obj({{"idempotency_key", "governance-reconcile:" + id}, {"proposal_id", id}});
      auto done = governanceJSONRequest(run, "POST", base + "/network/vote/finalize", &body);
      if (!done) {
        items.as_array().push_back(governanceItem(id, action, "failed"));
        out.report = report();
        out.error = std::move(done.error());
        return out;
      }
      ++applied;
      items.as_array().push_back(governanceItem(id, action, "requeued"));
    }
  }
  out.report = report();
  return out;
}

}  // namespace

// Stages are tested in order and the first stalled one wins: with application "retrying" and
// deposit "locked" the answer is "resume_application". The result labels the report and marks the
// vote as actionable; the request posted is the same for the three actions.
std::string governanceRecoveryAction(const json::Json& detail) {
  const std::string fin = stageStatus(detail, "finalization");
  if (fin == "finalization_pending") return "finalize";
  const std::string app = stageStatus(detail, "application");
  if (app == "pending" || app == "retrying") return "resume_application";
  const std::string dep = stageStatus(detail, "deposit");
  if (dep == "locked" || dep == "settlement_pending" || dep == "retrying") return "resume_deposit_settlement";
  return "";
}

int runGovernance(const Args& args) {
  if (args.empty() || args[0] != "reconcile")
    usageExit("usage: meshctl governance reconcile [--dry-run|--apply] [--url URL]");
  std::string url = defaultRelayURL();
  // dryRun serves just the conflict check below. Without --apply the run is a dry run anyway, so
  // leaving out both flags changes nothing on the relay.
  bool apply = false, dryRun = false;
  meshd::frame::Duration timeout = std::chrono::seconds(30);
  FlagSet flags("governance reconcile", &std::cerr);
  flags.Text("url", &url, "relay base URL");
  flags.Switch("apply", &apply, "request recovery for actionable proposals");
  flags.Switch("dry-run", &dryRun, "show recovery actions without changing state");
  flags.Duration("timeout", &timeout, "request timeout");
  parseFlagsOrExit(flags, Args(args.begin() + 1, args.end()));
  if (apply && dryRun) fatal("--apply and --dry-run are mutually exclusive");
  GovernanceRun run;
  run.deadline = std::chrono::steady_clock::now() + timeout;
  auto outcome = reconcileGovernance(run, url, apply);
  if (outcome.error) fatal("governance reconcile: " + outcome.error->message());
  printJSON(outcome.report);
  return 0;
}

}  // namespace meshctl
