/*
 * Runs an update check or a full update as one sequence of gates. Settings, policy and peers are
 * read first, then the manifest is fetched and tested for shape, version, signature and peer
 * agreement. A check stops there with a report; a run goes on to wait for its start time and for
 * its rollout predecessors, then downloads, installs and probes health. A gate that refuses
 * returns an error, while having nothing to do is a successful result with its own action. The
 * version comparison at the top decides whether there is an update at all.
 */
#include "meshd/release/update_flow.h"

#include <sys/stat.h>

#include <thread>

#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/release/install_auth.h"
#include "meshd/release/manifest_fetch.h"
#include "meshd/release/update_package.h"
#include "meshd/release/update_peers.h"
#include "meshd/release/update_settings.h"
#include "platform/crypto/digest.h"

namespace meshd::release {

namespace json = platform::json;
using platform::ErrorCode;
using platform::fail;
using namespace std::chrono_literals;

namespace {

std::string flowTrim(std::string_view s) { return std::string(frame::trimSpace(s)); }

// A part past the end counts as 0, which makes 1.2 equal to 1.2.0. An empty part, as in "1..2",
// makes the version not comparable instead.
std::optional<int64_t> dottedPackageVersionPart(const std::vector<std::string>& parts, std::size_t i) {
  if (i >= parts.size()) return 0;
  const std::string p = flowTrim(parts[i]);
  if (p.empty()) return std::nullopt;
  return frame::parseDecimalInt64(p);
}

// Empty parts are kept, so "1." gives "1" and "", and an empty string gives one empty part; the
// comparison relies on this to refuse them.
std::vector<std::string> splitDots(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

json::Json jsonList(const std::vector<json::Json>& items) {
  json::Json a = json::Json::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

// An apt source may only come from a file that nobody but root can change.
platform::Status requireRootOwnedUpdaterFile(const std::string& path) {
  struct stat st{};
  // 022 covers the write bits of group and others: mode 0644 passes, 0664 does not. A file that
  // cannot be examined is refused as well.
  if (::stat(path.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0)
    return fail(ErrorCode::InvalidArgument,
                "updater env " + path + " must be owned by root and writable by nobody else to name an apt source");
  return {};
}

}  // namespace

// Parts compare as numbers, so 1.10.0 is larger than 1.9.0. The first difference decides and later
// parts are not read: 2.0 against 1.x gives 1, while 1.0 against 1.x gives nullopt.
std::optional<int> compareDottedPackageVersions(std::string_view a, std::string_view b) {
  const auto pa = splitDots(a), pb = splitDots(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = dottedPackageVersionPart(pa, i);
    auto y = dottedPackageVersionPart(pb, i);
    if (!x || !y) return std::nullopt;
    if (*x != *y) return *x > *y ? 1 : -1;
  }
  return 0;
}

bool updateManifestIsNewer(std::string_view current, std::string_view candidate, std::string_view named) {
  const std::string cur = flowTrim(current), cand = flowTrim(candidate);
  if (cand.empty()) return false;
  // With no current version known, any non-empty candidate counts as newer, even one that is not a
  // dotted number.
  if (cur.empty()) return true;
  // This comes before the comparison so that a named version can also be a step back: with 1.3.0
  // installed, candidate 1.2.0 is accepted when 1.2.0 is named.
  if (cand != cur && cand == flowTrim(named)) return true;
  auto c = compareDottedPackageVersions(cand, cur);
  return c && *c > 0;
}

// The order of the gates matters: nothing is downloaded or installed before the signature, peer
// and rollout gates have passed. An error from the health check at the end comes after the package
// step, so it does not mean the host is unchanged.
platform::Result<json::Json> runUpdateFlow(const updateOptions& opt, updateMode mode) {
  const std::string& root = opt.Root;
  const std::string envFile = underRoot(root, opt.EnvFile);
  auto updater = readUpdateEnv(envFile);
  if (!updater) return std::unexpected(updater.error());
  auto policy = readUpdatePolicy(underRoot(root, opt.PolicyFile), *updater);
  if (!policy) return std::unexpected(policy.error());
  auto relay = readUpdateEnv(underRoot(root, opt.RelayEnvFile));
  if (!relay) return std::unexpected(relay.error());
  auto peersFile = readUpdatePeers(underRoot(root, opt.PeersFile));
  if (!peersFile) return std::unexpected(peersFile.error());
  updatePeers peers = *peersFile;

  const Duration peerTimeout = updateDuration(*updater, "ORVEK_RELAY_UPDATE_PEER_TIMEOUT", 4s);
  if (updateBool(*updater, "ORVEK_RELAY_UPDATE_DISCOVER_PEERS", true)) {
    // Discovered peers replace the list from the file as a whole; the two are not merged. A failed
    // discovery ends the flow only if agreement is required and the file names no peers; otherwise
    // the file's list stays in use.
    auto found = discoverUpdatePeers(*relay, peerTimeout);
    if (found) {
      peers = *found;
    } else if (policy->RequirePeerManifestAgreement && peersFile->Peers.empty()) {
      return std::unexpected(found.error().wrap("discover update peers"));
    }
  }

  // The caller's URL wins over the updater setting, and the built-in one comes last. Whichever is
  // chosen must pass checkManifestURL before it is fetched.
  std::string manifestURL = flowTrim(opt.ManifestURL);
  if (manifestURL.empty())
    manifestURL = updateValue(*updater, "ORVEK_RELAY_UPDATE_MANIFEST_URL", kStableManifestURL);
  if (auto st = checkManifestURL(manifestURL, updateBool(*updater, "ORVEK_RELAY_UPDATE_ALLOW_LOOPBACK_HTTP", false));
      !st)
    return std::unexpected(st.error());
  const std::string cachePath = underRoot(
      root, updateValue(*updater, "ORVEK_RELAY_UPDATE_MANIFEST_CACHE", "/var/lib/orvek/relay/update-manifest-cache.json"));
  const Duration fetchTimeout = updateDuration(*updater, "ORVEK_RELAY_UPDATE_PRECHECK_TIMEOUT", 20s);

  auto fetched = fetchReleaseManifest(manifestURL, fetchTimeout, cachePath);
  if (!fetched) return std::unexpected(fetched.error());
  const ReleaseManifest& manifest = fetched->Manifest;
  if (auto st = ValidateReleaseManifestShape(manifest); !st)
    return std::unexpected(st.error().wrap("release manifest invalid"));

  // Hashed over the fetched body, not over the decoded record or the canonical text; this is the
  // value handed to the peer check.
  const std::string manifestSHA = platform::crypto::sha256Hex(fetched->Body);
  const std::string namedVersion = updateValue(*updater, "ORVEK_RELAY_UPDATE_ALLOW_VERSION", "");
  const bool updateAvailable = updateManifestIsNewer(opt.CurrentBuildVersion, manifest.Version, namedVersion);
  const std::string readinessURL = policy->HealthcheckURL;
  std::vector<std::string> warnings;
  // Asking again without the named version shows whether the name alone made the difference: 1.2.0
  // over 1.3.0 is available only through the name, and the result then says so.
  if (updateAvailable && !updateManifestIsNewer(opt.CurrentBuildVersion, manifest.Version))
    warnings.push_back("release manifest version " + flowTrim(manifest.Version) + " is not newer than " +
                       flowTrim(opt.CurrentBuildVersion) +
                       "; it is taken because ORVEK_RELAY_UPDATE_ALLOW_VERSION names it");
  std::vector<json::Json> peerStatuses, predecessorStatuses;
  bool signatureVerified = false;
  std::string healthURL = readinessURL;

  // A present signature is always checked; only an absent one may pass, and
  // only when signatures are not required (nothing is installed from it).
  const bool signed_ = !flowTrim(manifest.Signature).empty();
  if (policy->RequireSignature || signed_) {
    std::string keysFile = flowTrim(opt.OwnerPubkeysFile);
    if (keysFile.empty()) keysFile = updateValue(*updater, "ORVEK_RELAY_UPDATE_OWNER_PUBKEYS_FILE", "");
    if (keysFile.empty()) keysFile = opt.DefaultOwnerKeysFile;
    auto keys = readOwnerKeys(underRoot(root, keysFile));
    if (!keys) return std::unexpected(keys.error());
    // One four-second deadline is handed over for the whole key list, not one for each key.
    const auto ctx = platform::Context().with_timeout(4s);
    if (auto st = VerifyReleaseManifest(ctx, *keys, opt.PQCLI, manifest); !st)
      return std::unexpected(st.error().wrap("release manifest signature invalid"));
    signatureVerified = true;
  } else {
    warnings.push_back("release manifest is unsigned and signature verification is disabled");
  }

  // Both switches must be on: the setting can hold back installs that the policy allows, but
  // cannot allow what the policy forbids.
  const bool applyAllowed = policy->AutoUpdate && updateBool(*updater, "ORVEK_RELAY_UPDATE_APPLY", true);

  // Captures by reference, so each call reports the statuses, warnings and health URL as they
  // stand at that moment. It must therefore be called only after the steps whose outcome it should
  // show.
  auto result = [&](std::string action) {
    json::Json out = json::Json::record();
    out.set("ok", true);
    out.set("action", std::move(action));
    out.set("current_build_version", opt.CurrentBuildVersion);
    // Only this copy is redacted; manifest_sha256 still describes the body as fetched.
    ReleaseManifest shown = manifest;
    if (!flowTrim(shown.Signature).empty()) shown.Signature = "redacted";
    out.set("manifest", releaseManifestJSON(shown));
    out.set("manifest_sha256", manifestSHA);
    out.set("signature_verified", signatureVerified);
    out.set("update_available", updateAvailable);
    out.set("peer_agreement_required", policy->RequirePeerManifestAgreement);
    if (!peerStatuses.empty()) out.set("peer_statuses", jsonList(peerStatuses));
    if (!predecessorStatuses.empty()) out.set("rollout_predecessors", jsonList(predecessorStatuses));
    if (!healthURL.empty()) out.set("healthcheck_url", healthURL);
    if (!warnings.empty()) {
      json::Json w = json::Json::array();
      for (const auto& t : warnings) w.push_back(t);
      out.set("warnings", std::move(w));
    }
    if (fetched->NotModified) out.set("manifest_not_modified", true);
    return out;
  };

  // A check always asks the peers when agreement is required. A run asks only if it could install,
  // so a node that is already current does not fail because a peer is down.
  if (policy->RequirePeerManifestAgreement &&
      (mode == updateMode::Check || (updateAvailable && applyAllowed))) {
    peerCheck agreement = checkUpdatePeers(manifestSHA, manifest.Version, peerTimeout, peers);
    // Stored before the failure is judged, so a partial rollout that goes ahead still reports each
    // peer's status.
    peerStatuses = agreement.Statuses;
    if (agreement.Failure) {
      const bool partial = policy->AllowPartialRollout ||
                           (manifest.SecurityHotfix && policy->SecurityHotfixAllowsPartialRollout);
      if (!partial) return std::unexpected(*agreement.Failure);
      int64_t ready = 0;
      for (const auto& s : peerStatuses) {
        const json::Json* ok = s.find("ok");
        if (ok && ok->is_bool() && ok->as_bool()) ++ready;
      }
      // The policy's minimum comes first, then the peer list's quorum, then all peers. With four
      // peers, three ready and a quorum of 3, the rollout continues with a warning; with neither
      // number set, four are needed and the same failure ends it.
      int64_t threshold = policy->MinReadyPeers > 0   ? policy->MinReadyPeers
                          : peers.QuorumMinReady > 0 ? peers.QuorumMinReady
                                                     : int64_t(peers.Peers.size());
      if (ready < threshold) return std::unexpected(*agreement.Failure);
      warnings.push_back(agreement.Failure->message());
    }
  }

  if (mode == updateMode::Check) return result("check");
  if (!updateAvailable) return result("already_current");
  if (!applyAllowed) return result("no_apply_policy");
  // An unsigned manifest gets this far when the policy does not require signatures; it may be
  // checked and reported, but not installed.
  if (!signatureVerified)
    return fail(ErrorCode::InvalidArgument, "release manifest signature must be verified before installing");

  // Read after the signature gate, so only a verified manifest can make the run wait. A time
  // already past adds no delay.
  if (const std::string nb = flowTrim(manifest.NotBefore); !nb.empty()) {
    auto at = parseRFC3339(nb);
    if (!at) return std::unexpected(at.error());
    const auto now = std::chrono::system_clock::now();
    if (*at > now) std::this_thread::sleep_for(*at - now);
  }

  // The node's own address tells waitForUpdatePredecessors who is asking; the peer list's entry is
  // preferred to the URLs in the relay settings.
  std::string self = flowTrim(peers.Self);
  if (self.empty()) self = updateValue(*relay, "RELAY_PUBLIC_URL", "");
  if (self.empty()) self = updateValue(*relay, "APP_URL", "");
  peerCheck order = waitForUpdatePredecessors(self, manifest.Version,
                                              updateDuration(*updater, "ORVEK_RELAY_UPDATE_ROLLOUT_WAIT_TIMEOUT", 240s),
                                              updateDuration(*updater, "ORVEK_RELAY_UPDATE_ROLLOUT_POLL_INTERVAL", 5s),
                                              peerTimeout, peers);
  predecessorStatuses = order.Statuses;
  if (order.Failure) return std::unexpected(*order.Failure);

  auto debURL = resolveDebURL(manifestURL, manifest);
  if (!debURL) return std::unexpected(debURL.error());
  // This digest is the deb_sha256 of the canonical text, so the signature checked above also
  // covers the package being downloaded.
  auto deb = downloadVerifiedDeb(*debURL, releaseManifestSHA256(manifest), fetchTimeout,
                                 underRoot(root, "/var/lib/orvek/relay"));
  if (!deb) return std::unexpected(deb.error());

  // Ownership matters only when the updater file names an apt source, and it is checked before
  // applyAPTUpdate so that a refusal leaves the packages untouched.
  if (!fileValue(*updater, "ORVEK_RELAY_UPDATE_APT_SOURCE").empty()) {
    if (auto st = requireRootOwnedUpdaterFile(envFile); !st) return std::unexpected(st.error().wrap("write apt source"));
  }
  if (auto st = applyAPTUpdate(*updater, deb->file(), updateDuration(*updater, "ORVEK_RELAY_UPDATE_APT_TIMEOUT", 180s),
                               root);
      !st)
    return std::unexpected(st.error());

  // Without a readiness URL there is no health check, and the result is "updated" as soon as the
  // package step succeeds.
  if (!flowTrim(readinessURL).empty()) {
    const std::string deployURL = chooseDeploymentHealthURL(readinessURL, *relay, *updater, root);
    auto pass = checkUpdateHealthWithFallback(readinessURL, deployURL, peerTimeout);
    if (!pass) return std::unexpected(pass.error());
    // The result names the URL that passed, which may be another than the policy's; any warning
    // from the check is reported with it.
    healthURL = pass->URL;
    if (!pass->Warning.empty()) warnings.push_back(pass->Warning);
  }
  return result("updated");
}

}  // namespace meshd::release
