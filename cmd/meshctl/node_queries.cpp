// The small node queries (health, version, doctor) and the installation
// checks (package verify, openapi validate).
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "client.h"
#include "commands.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "output.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"

namespace meshctl_stamp {
// Asks a relay how it is doing and checks installed files, printing a result for the operator. The
// health command polls two endpoints until both pass, the node drains or time runs out, while
// doctor asks four endpoints once and turns each answer into a check with a verdict. The version
// command queries a node just when told to, and the package and OpenAPI checks stay on the local
// disk. Failures mostly leave through fatal, which the code relies on not returning; doctor
// instead lists broken checks in its output and returns 1.
extern const char* const kRevision;
// A const at namespace scope has internal linkage by default; extern lets the linker take both
// values from another object file.
extern const char* const kBuildTime;
}  // namespace meshctl_stamp

namespace meshctl {

namespace json = platform::json;
using meshd::frame::trimSpace;
using meshd::tools::FlagSet;

namespace {

// One health probe: the answer's failure text, or nothing when it is a 2xx
// JSON object whose "ok" is not false. *draining is set when the node said it
// drains: it will not become ready, so waiting is pointless.
std::optional<std::string> probeHealth(const std::string& url, bool* draining) {
  platform::http::Client client;
  platform::http::ClientRequest req;
  req.url = url;
  // The limit is per request and does not shrink as the caller's deadline comes near, so a slow
  // round can run past it.
  req.timeout = std::chrono::seconds(4);
  req.follow_redirects = true;
  auto resp = client.do_request(req);
  // No answer came, so *draining is left alone; the caller has to set it to false beforehand.
  if (!resp) return "GET " + url + ": " + resp.error().message();
  if (resp->status < 200 || resp->status > 299) {
    // The body of a failed answer is parsed too, since a draining node may say so in the header or
    // in its JSON status. Either sign is enough, and a body that is not an object just leaves the
    // header to decide.
    auto doc = parseJSONObject(resp->body);
    *draining = resp->headers.get("X-Relay-Drain") == "1" ||
                (doc && doc->find("status") && doc->find("status")->is_string() &&
                 doc->find("status")->as_string() == "draining");
    return fmt::format("GET {}: HTTP {}: {}", url, resp->status, trimSpace(resp->body));
  }
  auto obj = parseJSONObject(resp->body);
  if (!obj) return url + ": invalid JSON";
  // Only the boolean false fails the probe. An answer without "ok", or with some other type there,
  // passes on the strength of its 2xx status.
  if (const json::Json* ok = obj->find("ok"); ok && ok->is_bool() && !ok->as_bool())
    return url + ": ok=false";
  return std::nullopt;
}

void printBuildLine() {
  std::printf("meshctl %s %s\n", meshctl_stamp::kRevision, meshctl_stamp::kBuildTime);
  std::fflush(stdout);
}

bool pathExistsAny(const std::string& p) {
  struct stat st {};
  // stat follows symbolic links, so a dangling link counts as missing. Directories count as
  // present, which the package list needs because some of its entries are directories.
  return ::stat(p.c_str(), &st) == 0;
}

// Entries begin with "/" because runPackage joins them to the root by plain concatenation. The
// order decides which path is named when several are missing.
constexpr const char* kPackagePaths[] = {
    "/usr/bin/orvek-relay",
    "/usr/bin/meshctl",
    "/usr/lib/orvek-relay/lattix",
    "/usr/lib/orvek-relay/zero-downtime-switch",
    "/etc/orvek/relay/relay.env.example",
    "/etc/orvek/relay.env.d",
    "/etc/orvek/relay/updater.env.example",
    "/etc/orvek/relay/peers.json.example",
    "/etc/orvek/relay/release-policy.json.example",
    "/lib/systemd/system/orvek-relay.service",
    "/lib/systemd/system/orvek-relay@.service",
    "/lib/systemd/system/orvek-relay-updater.service",
    "/lib/systemd/system/orvek-relay-updater.timer",
    "/usr/share/orvek/relay/sql/schema.pgsql.sql",
    "/usr/share/orvek/relay/sql/migrations",
    "/usr/share/orvek-relay/sql/migrations",
    "/usr/share/orvek-relay/systemd/orvek-relay.service",
    "/usr/share/orvek-relay/systemd/orvek-relay@.service",
    "/usr/share/orvek-relay/systemd/orvek-relay-updater.service",
    "/usr/share/orvek-relay/systemd/orvek-relay-updater.timer",
    "/usr/share/orvek/relay/public/docs/index.html",
    "/usr/share/orvek/relay/public/docs/relay.json",
    "/usr/share/orvek/relay/public/docs/openapi.json",
    "/usr/share/orvek/relay/public/favicon.svg",
    "/usr/share/doc/orvek-relay/changelog.gz",
    "/usr/share/doc/orvek-relay/package-install.md",
};

}  // namespace

// Gives other source files access to the build line, as printBuildLine has internal linkage.
void printVersionLine() {
  printBuildLine();
}

int runHealth(const Args& args) {
  bool local = false;
  std::string url;
  meshd::frame::Duration timeout = std::chrono::seconds(30);
  FlagSet flags("health", &std::cerr);
  flags.Switch("local", &local, "use local relay URL");
  flags.Text("url", &url, "relay base URL");
  flags.Duration("timeout", &timeout, "health timeout");
  parseFlagsOrExit(flags, args);

  std::string base;
  // An explicit URL wins over --local, and the default is used when neither is given. A URL of
  // blanks counts as not given.
  if (!trimSpace(url).empty()) {
    base = trimTrailingSlashes(url);
  } else if (local) {
    base = localRelayURL();
  } else {
    base = defaultRelayURL();
  }
  // A starting node refuses connections or answers 503 for a while: every
  // failure is tried again until the deadline, except a node that drains.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  for (;;) {
    // Reset for every round, because probeHealth only writes it on a non-2xx answer.
    bool draining = false;
    auto failure = probeHealth(base + "/healthz", &draining);
    // Readiness is asked for only after liveness passed, so the failure kept is the more basic
    // one. Both must pass in the same round.
    if (!failure) failure = probeHealth(base + "/readyz", &draining);
    if (!failure) {
      printJSON(json::Json::obj({{"ok", true}, {"url", base}}));
      return 0;
    }
    if (draining) fatal(*failure);
    last = *failure;
    // A zero or negative timeout means a single attempt, with no sleep before the failure is
    // reported.
    if (timeout <= meshd::frame::Duration::zero()) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Tested after the sleep, so no new round begins once the deadline is reached. With --timeout
    // 2s and a node that refuses at once, rounds run at about 0 and 1 seconds, and the second
    // sleep ends the loop.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  fatal("health failed: " + last);
}

int runVersion(const Args& args) {
  // The plain command needs no flag parsing and no network, so it works on a host without a
  // running relay.
  if (args.empty()) {
    printBuildLine();
    return 0;
  }
  bool local = false;
  std::string url;
  FlagSet flags("version", &std::cerr);
  flags.Switch("local", &local, "query local relay version endpoint");
  flags.Text("url", &url, "relay base URL");
  parseFlagsOrExit(flags, args);
  // Flags were given but none of them names a node, so the answer is still this program's own
  // build line.
  if (!local && trimSpace(url).empty()) {
    printBuildLine();
    return 0;
  }
  // As in runHealth, --url takes precedence over --local.
  std::string base = !trimSpace(url).empty() ? trimTrailingSlashes(url) : localRelayURL();
  auto obj = parseJSONObject(httpGet(base + "/version"));
  if (!obj) fatal("/version: invalid JSON");
  printJSON(*obj);
  return 0;
}

namespace {

// One answer as doctor reads it: the status, the JSON object when the body is
// one, and a failure text when the call itself failed.
struct DoctorAnswer {
  // Stays 0 when no HTTP answer came, and doctorCheck then leaves the status out of the report.
  int status = 0;
  std::optional<json::Json> doc;
  // Also set when an answer came whose body is not a JSON object. An error status with a proper
  // object leaves it empty, so the checks test the status separately.
  std::string failure;
};

DoctorAnswer doctorGet(const std::string& url) {
  platform::http::Client client;
  platform::http::ClientRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(4);
  req.follow_redirects = true;
  DoctorAnswer out;
  auto resp = client.do_request(req);
  if (!resp) {
    out.failure = "GET " + url + ": " + resp.error().message();
    return out;
  }
  out.status = resp->status;
  if (auto obj = parseJSONObject(resp->body)) out.doc = std::move(*obj);
  if (!out.doc) out.failure = url + ": invalid JSON";
  return out;
}

std::string doctorText(const json::Json& doc, std::string_view key) {
  const json::Json* v = doc.find(key);
  // Absent and null both read as empty text. Other values that are not text are printed as compact
  // JSON, so a number 3 becomes "3".
  if (!v || v->is_null()) return {};
  // The outer std::string takes its own copy while the temporary from compactJSON is still alive,
  // so the result does not depend on it.
  return std::string(trimSpace(v->is_string() ? v->as_string() : compactJSON(*v)));
}

json::Json doctorTexts(const json::Json& doc, std::string_view key) {
  json::Json out = json::Json::array();
  // A member that is absent or not an array gives an empty array, so callers can test for
  // emptiness without caring why. Blank texts and other types are dropped; the kept ones are
  // copied untrimmed.
  if (const json::Json* v = doc.find(key); v && v->is_array())
    for (const auto& e : v->as_array())
      if (e.is_string() && !trimSpace(e.as_string()).empty()) out.push_back(e);
  return out;
}

std::string upper(std::string s) {
  // The cast to unsigned char is required: toupper is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A check: "ok", "warning" or "broken", with what the node said.
json::Json doctorCheck(std::string_view path, const DoctorAnswer& a, std::string_view verdict,
                       json::Json facts) {
  json::Json c = json::Json::obj({{"path", std::string(path)}, {"verdict", std::string(verdict)}});
  if (a.status) c.set("http_status", int64_t{a.status});
  if (!a.failure.empty()) c.set("error", a.failure);
  // The facts share one level with the fields above. The "error" that checkProbe may add cannot
  // collide with the failure text, because a failure means no document was parsed and so there are
  // no facts.
  if (facts.is_object())
    for (const auto& [k, v] : facts.as_object()) c.set(k, v);
  return c;
}

json::Json checkProbe(const std::string& base, std::string_view path) {
  DoctorAnswer a = doctorGet(base + std::string(path));
  json::Json facts = json::Json::object();
  std::string verdict = "ok";
  // The verdict starts as "ok" and can only get worse: a failed call, a status outside 2xx or an
  // "ok" of false each make it "broken".
  if (!a.failure.empty() || a.status < 200 || a.status > 299) verdict = "broken";
  // Read whatever the status was, so a 503 from the readiness endpoint still shows the operator
  // its reason and failures.
  if (a.doc) {
    if (const json::Json* ok = a.doc->find("ok"); ok && ok->is_bool()) {
      facts.set("node_ok", ok->as_bool());
      if (!ok->as_bool()) verdict = "broken";
    }
    for (std::string_view k : {"status", "reason", "error"})
      if (std::string t = doctorText(*a.doc, k); !t.empty()) facts.set(std::string(k), t);
    if (json::Json f = doctorTexts(*a.doc, "failures"); !f.as_array().empty())
      facts.set("failures", std::move(f));
  }
  return doctorCheck(path, a, verdict, std::move(facts));
}

// The sync status as the document gives it: BROKEN breaks, any other word
// than OK warns (a relay alone reads WARNING: it has nobody to agree with).
json::Json checkSync(const std::string& base) {
  constexpr std::string_view path = "/network/relay/sync/status";
  DoctorAnswer a = doctorGet(base + std::string(path));
  json::Json facts = json::Json::object();
  // Starts as "broken", so an unreachable node, an error status or an unreadable body needs no
  // branch of its own.
  std::string verdict = "broken";
  if (a.failure.empty() && a.status >= 200 && a.status <= 299 && a.doc) {
    const std::string overall = upper(doctorText(*a.doc, "overall_status"));
    // A missing status is written as the default JSON value and not as an empty text, which sets
    // it apart from a word the node sent.
    facts.set("overall_status", overall.empty() ? json::Json() : json::Json(overall));
    facts.set("headline", doctorText(*a.doc, "headline"));
    facts.set("reasons", doctorTexts(*a.doc, "reasons"));
    facts.set("blocking_reasons", doctorTexts(*a.doc, "blocking_reasons"));
    // An empty status counts as broken, because the node answered without saying how its sync
    // stands. Upper-casing beforehand makes "ok" and "OK" equal.
    verdict = overall == "OK" ? "ok" : overall == "BROKEN" || overall.empty() ? "broken" : "warning";
  }
  return doctorCheck(path, a, verdict, std::move(facts));
}

// The supply audit of the explorer summary: books that do not balance break;
// a cache still catching up or stale warns.
json::Json checkSupplyAudit(const std::string& base) {
  constexpr std::string_view path = "/explorer/summary";
  DoctorAnswer a = doctorGet(base + std::string(path));
  json::Json facts = json::Json::object();
  std::string verdict = "broken";
  // Points into the answer held by a, so it is valid as long as that local is.
  const json::Json* audit = a.doc ? a.doc->find("supply_audit") : nullptr;
  if (a.failure.empty() && a.status >= 200 && a.status <= 299 && audit && audit->is_object()) {
    const json::Json* check = audit->find("balance_check");
    const json::Json* balanced = check && check->is_object() ? check->find("is_balanced") : nullptr;
    // Strict on purpose of the verdict: an absent check, or a value that is not the boolean true,
    // counts as unbalanced.
    const bool isBalanced = balanced && balanced->is_bool() && balanced->as_bool();
    const std::string reconciliation = doctorText(*audit, "reconciliation_status");
    json::Json reasons = doctorTexts(*audit, "mismatch_reasons");
    facts.set("is_balanced", isBalanced);
    facts.set("reconciliation_status", reconciliation);
    for (std::string_view k :
         {"difference", "explained_difference", "unexplained_difference", "history_difference"})
      if (const json::Json* v = audit->find(k)) facts.set(std::string(k), *v);
    facts.set("mismatch_reasons", reasons);
    for (std::string_view k : {"mismatched_wallets", "mismatched_coupons"})
      if (const json::Json* v = audit->find(k)) facts.set(std::string(k), *v);
    // Any one of the three signs breaks the check. "rebuild_required" has to be caught here, since
    // the next branch would class it as a mere warning like other words that are not "ok". An
    // empty reconciliation status with balanced books and no reasons passes as "ok".
    if (!isBalanced || reconciliation == "rebuild_required" || !reasons.as_array().empty()) {
      verdict = "broken";
    } else if (!reconciliation.empty() && reconciliation != "ok") {
      verdict = "warning";
    } else {
      verdict = "ok";
    }
  } else if (a.doc) {
    // The audit could not be used, but the node may have explained itself, so its error object is
    // passed on to the operator.
    if (const json::Json* err = a.doc->find("error"); err && err->is_object()) facts.set("node_error", *err);
  }
  return doctorCheck(path, a, verdict, std::move(facts));
}

}  // namespace

int runDoctor(const Args& args) {
  std::string url = defaultRelayURL();
  FlagSet flags("doctor", &std::cerr);
  flags.Text("url", &url, "relay base URL");
  parseFlagsOrExit(flags, args);
  const std::string base = trimTrailingSlashes(url);
  // Each answer is read for what it says, not only that it came: a node that
  // answers while its books or its sync are broken is not well.
  const std::pair<const char*, json::Json> checks[] = {
      {"liveness", checkProbe(base, "/healthz")},
      {"readiness", checkProbe(base, "/readyz")},
      {"sync", checkSync(base)},
      {"supply_audit", checkSupplyAudit(base)},
  };
  json::Json list = json::Json::object();
  json::Json broken = json::Json::array(), warnings = json::Json::array();
  for (const auto& [name, c] : checks) {
    // The verdict is read back from the finished check, so the summary lists cannot differ from
    // what is printed for it.
    const std::string v = doctorText(c, "verdict");
    if (v == "broken") broken.push_back(std::string(name));
    if (v == "warning") warnings.push_back(std::string(name));
    list.set(name, c);
  }
  // Must be worked out before the result is built, because the broken list is moved into it.
  const bool ok = broken.as_array().empty();
  printJSON(json::Json::obj({{"ok", ok},
                             {"url", base},
                             {"checks", std::move(list)},
                             {"broken", std::move(broken)},
                             {"warnings", std::move(warnings)}}));
  // Warnings appear in the output but do not change the exit status, so a relay running alone can
  // still pass.
  return ok ? 0 : 1;
}

int runPackage(const Args& args) {
  if (args.empty() || args[0] != "verify") usageExit("usage: meshctl package verify [--root ROOT]");
  std::string root;
  FlagSet flags("package verify", &std::cerr);
  flags.Text("root", &root, "filesystem root");
  // Skips the sub-command, which the test above has shown to be there, and leaves just the flags.
  parseFlagsOrExit(flags, Args(args.begin() + 1, args.end()));
  for (const char* p : kPackagePaths) {
    // With --root /tmp/pkg/ the first entry becomes /tmp/pkg/usr/bin/orvek-relay: the trailing
    // slash is trimmed because the entry brings its own.
    std::string joined = root.empty() ? std::string(p) : trimTrailingSlashes(root) + p;
    // Stops at the first missing path and names it without the root, as it would be on an
    // installed host.
    if (!pathExistsAny(joined)) fatal(std::string("missing package path: ") + p);
  }
  printJSON(json::Json::obj({{"ok", true}, {"package", "orvek-relay"}}));
  return 0;
}

int runOpenAPI(const Args& args) {
  if (args.empty() || args[0] != "validate")
    usageExit("usage: meshctl openapi validate --file public/docs/relay.json");
  // A relative path, so the default is found only when the command is run from the directory that
  // holds public/.
  std::string file = "public/docs/relay.json";
  FlagSet flags("openapi validate", &std::cerr);
  flags.Text("file", &file, "OpenAPI JSON file");
  parseFlagsOrExit(flags, Args(args.begin() + 1, args.end()));
  std::ifstream in(file, std::ios::binary);
  if (!in) fatal("read OpenAPI file: open " + file + ": no such file or directory");
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = json::parse(ss.str());
  if (!doc) fatal("invalid OpenAPI JSON: " + doc.error().message());
  // null is let through here and is left to the test for the "openapi" member below, which words
  // the failure as a missing field.
  if (!doc->is_object() && !doc->is_null())
    fatal("invalid OpenAPI JSON: a JSON object is required, not " +
          std::string(doc->is_array() ? "an array" : "a scalar value"));
  const json::Json* openapi = doc->find("openapi");
  // Rejects an absent member and a blank text. The version itself is not compared with anything,
  // and no other part of the document is looked at.
  if (!openapi || (openapi->is_string() && trimSpace(openapi->as_string()).empty()))
    fatal("invalid OpenAPI JSON: missing openapi field");
  printJSON(json::Json::obj({{"file", file}, {"ok", true}}));
  return 0;
}

}  // namespace meshctl
