// sync and admin: the relay's replication health read from the command line,
// dry-run requests only, and whether an admin secret is in place.
#include <cstdio>
#include <iostream>

#include "client.h"
#include "commands.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "output.h"

namespace meshctl {

namespace json = platform::json;
using meshd::frame::trimSpace;
using meshd::tools::FlagSet;

namespace {

constexpr const char* kSyncUsage =
    "usage: meshctl sync {status|matrix|checksums|reconcile --dry-run|bootstrap ...|anti-entropy status|"
    "anti-entropy run --peer URL --dry-run} [--url URL]";
constexpr const char* kBootstrapUsage =
    "usage: meshctl sync bootstrap {status|plan|run} [--url URL] [--from URL] [--dry-run]";
// Where the installation keeps the admin secret.
constexpr const char* kRecommendedAdminSecretPath = "/etc/orvek/relay/secrets/admin.env";

// Each base URL with its trailing slashes removed and one "/" appended.
std::string withOneSlash(std::string_view url) {
  // For example, "host", "host/" and "host//" all become "host/".
  return trimTrailingSlashes(url) + "/";
}

int runSyncReconcile(const Args& args) {
  // Both defaults are in place before parsing, so --url and --peer-id replace them when given.
  std::string url = defaultRelayURL(), peerID = envDefault("RELAY_PEER_ID", "meshctl");
  bool dryRun = false;
  FlagSet flags("sync reconcile", &std::cerr);
  flags.Text("url", &url, "relay base URL");
  flags.Switch("dry-run", &dryRun, "only request a dry-run reconcile");
  flags.Text("peer-id", &peerID, "peer id header");
  parseFlagsOrExit(flags, args);
  // Without --dry-run the command stops here, before any request is sent. The body below then
  // carries a literal true, so the relay is never asked for a live reconcile from here.
  if (!dryRun) usageExit("usage: meshctl sync reconcile --dry-run [--url URL]");
  printBody(httpPostJSON(trimTrailingSlashes(url) + "/network/relay/sync/reconcile-request",
                         json::Json::obj({{"dry_run", true}}), peerID));
  return 0;
}

// Serves both plan and run. With --dry-run, run prints the same document as plan, and the relays
// are only read with GET requests.
int runSyncBootstrapPlan(const std::string& word, const Args& args) {
  std::string url = defaultRelayURL(), from;
  bool dryRun = false, apply = false;
  FlagSet flags("sync bootstrap plan", &std::cerr);
  flags.Text("url", &url, "target relay base URL");
  flags.Text("from", &from, "source relay base URL");
  flags.Switch("dry-run", &dryRun, "show bootstrap plan without applying");
  flags.Switch("apply", &apply, "apply bootstrap");
  parseFlagsOrExit(flags, args);
  // Checked before any request, with status 2 for wrong usage; the blocked run below exits with 1
  // instead, so a script can tell them apart.
  if (trimSpace(from).empty()) {
    std::fputs("--from is required\n", stderr);
    std::fputs("usage: meshctl sync bootstrap plan|run --from URL [--url URL] [--dry-run|--apply]\n", stderr);
    std::exit(2);
  }
  // Only --dry-run lets run pass; --apply does not unlock anything and is merely echoed in the
  // answer. So "run --apply" is blocked, "run --dry-run --apply" prints the plan, and plan gets
  // through with neither flag.
  if (word == "run" && !dryRun) {
    printJSON(
        json::Json::obj({{"ok", false},
                         {"status", "blocked"},
                         {"reason",
                          "Use --dry-run here. Live --apply requires the staged DB backup/import procedure "
                          "until signed bootstrap snapshots are implemented."},
                         {"apply", apply},
                         {"from", from},
                         {"target", url}}));
    std::exit(1);
  }
  // The paths below start with a slash, so a base URL that kept its own would give
  // "host//peer/ping".
  const std::string target = trimTrailingSlashes(url), source = trimTrailingSlashes(from);
  // The sync status is asked of the target alone, because the plan reports the target's bootstrap
  // state; both sides are pinged so that their versions, protocol and crypto profile can be set
  // side by side.
  json::Json status = decodeJSONObject(httpGet(target + "/network/relay/sync/status"));
  json::Json targetPing = decodeJSONObject(httpGet(target + "/peer/ping"));
  json::Json sourcePing = decodeJSONObject(httpGet(source + "/peer/ping"));
  // A ping without a "build" object yields a default Json value instead of failing, so the plan is
  // still printed. The pointer test must come before is_object.
  auto package = [](const json::Json& ping) {
    const json::Json* build = ping.find("build");
    if (!build || !build->is_object()) return json::Json();
    return memberOrNull(*build, "build_version");
  };
  // dry_run, risk_level, recommended_action and destructive_apply are fixed values: they depend on
  // neither the flags nor the relays' answers. The versions are listed but not compared, so a
  // mismatch between source and target does not change "ok".
  printJSON(json::Json::obj({
      {"ok", true},
      {"schema", "orvek.relay.bootstrap.plan.v1"},
      {"dry_run", true},
      {"source_base_url", withOneSlash(from)},
      {"target_base_url", withOneSlash(url)},
      {"source_version", memberOrNull(sourcePing, "version")},
      {"source_package", package(sourcePing)},
      {"source_protocol", memberOrNull(sourcePing, "protocol_version")},
      {"source_crypto", memberOrNull(sourcePing, "crypto_profile")},
      {"target_version", memberOrNull(targetPing, "version")},
      {"target_package", package(targetPing)},
      {"target_protocol", memberOrNull(targetPing, "protocol_version")},
      {"target_crypto", memberOrNull(targetPing, "crypto_profile")},
      {"bootstrap", memberOrNull(status, "bootstrap")},
      {"risk_level", "high"},
      {"recommended_action",
       "backup target DB, import populated business tables from source through staging, catch up events, "
       "verify checksums"},
      {"destructive_apply", false},
  }));
  return 0;
}

int runSyncBootstrap(const Args& args) {
  // Reading args[0] below relies on usageExit not returning, since an empty list has no first
  // element.
  if (args.empty()) usageExit(kBootstrapUsage);
  const std::string& word = args[0];
  const Args rest(args.begin() + 1, args.end());
  // These words get a JSON answer with a reason rather than the usage text, and status 1. Whatever
  // follows them is not parsed, and no relay is contacted.
  if (word == "abort" || word == "resume") {
    printJSON(
        json::Json::obj({{"ok", false},
                         {"status", "not_implemented"},
                         {"command", "sync bootstrap " + word},
                         {"reason",
                          "Automated destructive bootstrap is intentionally blocked until a signed snapshot "
                          "import endpoint is available."}}));
    std::exit(1);
  }
  if (word == "status") {
    std::string url = defaultRelayURL();
    FlagSet flags("sync bootstrap status", &std::cerr);
    flags.Text("url", &url, "relay base URL");
    parseFlagsOrExit(flags, rest);
    // Asks the same path as "sync status" but keeps three members of the answer.
    json::Json doc = decodeJSONObject(httpGet(trimTrailingSlashes(url) + "/network/relay/sync/status"));
    printJSON(json::Json::obj({{"ok", true},
                               {"bootstrap", memberOrNull(doc, "bootstrap")},
                               {"status", memberOrNull(doc, "status")},
                               {"headline", memberOrNull(doc, "headline")}}));
    return 0;
  }
  // The word is passed on because only run needs --dry-run.
  if (word == "plan" || word == "run") return runSyncBootstrapPlan(word, rest);
  usageExit(kBootstrapUsage);
}

int runSyncAntiEntropy(const Args& args) {
  if (args.empty()) usageExit(kSyncUsage);
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "status")
    return runRelayGet("sync anti-entropy status", rest, "/network/relay/anti-entropy/status");
  if (args[0] != "run") usageExit(kSyncUsage);
  std::string url = defaultRelayURL(), peer, peerID = envDefault("RELAY_PEER_ID", "meshctl");
  bool dryRun = false;
  FlagSet flags("sync anti-entropy run", &std::cerr);
  flags.Text("url", &url, "relay base URL");
  flags.Text("peer", &peer, "peer relay URL");
  flags.Switch("dry-run", &dryRun, "plan only");
  flags.Text("peer-id", &peerID, "peer id header");
  parseFlagsOrExit(flags, rest);
  // Both conditions are checked together, before any request. The POST goes to the relay at --url;
  // the --peer address is not contacted from here but travels in the body as peer_url.
  if (trimSpace(peer).empty() || !dryRun)
    usageExit("usage: meshctl sync anti-entropy run --peer URL --dry-run [--url URL]");
  printBody(httpPostJSON(trimTrailingSlashes(url) + "/network/relay/anti-entropy/run",
                         json::Json::obj({{"dry_run", true}, {"peer_url", peer}}), peerID));
  return 0;
}

}  // namespace

// Each level takes one word off the front and hands on the rest: "sync bootstrap plan --from X"
// reaches runSyncBootstrap as "plan --from X" and runSyncBootstrapPlan as "--from X". A new
// subcommand needs a branch here and an entry in kSyncUsage.
int runSync(const Args& args) {
  if (args.empty()) usageExit(kSyncUsage);
  const std::string& word = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (word == "status") return runRelayGet("sync status", rest, "/network/relay/sync/status");
  if (word == "matrix") return runRelayGet("sync matrix", rest, "/network/relay/sync/matrix");
  if (word == "checksums") return runRelayGet("sync checksums", rest, "/network/relay/sync/checksums");
  if (word == "reconcile") return runSyncReconcile(rest);
  if (word == "bootstrap") return runSyncBootstrap(rest);
  if (word == "anti-entropy") return runSyncAntiEntropy(rest);
  usageExit(kSyncUsage);
}

int runAdmin(const Args& args) {
  if (args.empty() || args[0] != "password-status") usageExit("usage: meshctl admin password-status");
  // A variable that is set but holds only spaces counts as no token.
  const bool tokenEnv = !trimSpace(meshd::frame::lookupEnv("ADMIN_OPERATOR_TOKEN").value_or("")).empty();
  // Only whether a file is there: it is never opened.
  const std::string file = firstExistingPath({meshd::frame::lookupEnv("ORVEK_RELAY_ADMIN_ENV").value_or(""),
                                              kRecommendedAdminSecretPath, "/etc/orvek/relay/admin.env",
                                              "/etc/orvek/relay/relay.env"});
  // The token's value must stay out of this output: only a true or false derived from it is
  // printed. With a token of spaces and no file, password_or_token_present is false, yet "ok"
  // stays true and the status is 0. The last three members are constants, not findings about this
  // host.
  printJSON(json::Json::obj({{"ok", true},
                             {"admin_operator_token_env", tokenEnv},
                             {"password_or_token_file", file},
                             {"password_or_token_present", tokenEnv || !file.empty()},
                             {"password_value_redacted", true},
                             {"recommended_secret_path", kRecommendedAdminSecretPath},
                             {"default_password_disallowed", true}}));
  return 0;
}

}  // namespace meshctl
