/*
 * Makes a proposed network configuration the active one once enough active relays have approved
 * it. activateNetworkConfig does this in one transaction under a global lock: it reads the active
 * configuration, the active relays and the votes, takes the threshold from activationThreshold and
 * the valid votes from countedApprovals, and stops if there are too few. Otherwise it writes a
 * certificate of the approvals to the active pointer and the record, and derives the membership
 * before it commits.
 */
#include "meshd/chain/config_activation.h"

#include <algorithm>

#include "meshd/chain/config_routes.h"
#include "meshd/chain/network_config.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "platform/db/advisory.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::chain {

namespace {

using frame::member;

// Activations queue on this lock, so that each one counts its approvals against
// the configuration active when it runs, also while none is active yet.
constexpr std::string_view kActivationLock = "network_config_activation";

// The left join still returns the pointer when its record is gone, so the previous epoch can be
// named in the certificate without a policy.
constexpr std::string_view kActivePolicySQL =
    "SELECT a.config_epoch, r.policy_json::text FROM network_config_active a "
    "LEFT JOIN network_config_records r ON r.config_epoch = a.config_epoch WHERE a.singleton";

// A vote is current when it was cast after its configuration was proposed and
// after the active configuration was activated.
constexpr std::string_view kVotesSQL =
    "SELECT v.peer_id, btrim(v.vote), v.signature, COALESCE(btrim(v.payload->>'config_hash'), ''), "
    "v.created_at::text, v.created_at > r.proposed_at AND v.created_at > COALESCE("
    "(SELECT a.activated_at FROM network_config_active a WHERE a.singleton), '-infinity'::timestamptz) "
    "FROM network_config_votes v JOIN network_config_records r ON r.config_epoch = v.config_epoch "
    "WHERE v.config_epoch = $1 ORDER BY v.peer_id";

constexpr std::string_view kActiveRelaysSQL =
    "SELECT base_url FROM network_nodes WHERE node_type = $1 AND btrim(status) = $2";

// The two fields are filled independently: Epoch may be set while Policy is empty, and the
// threshold then comes from the registry default.
struct ActiveConfig {
  Json Epoch;  // null when none is active
  std::optional<Json> Policy;
};

platform::Result<ActiveConfig> readActiveConfig(const platform::Context& ctx, platform::db::Tx& tx) {
  auto rows = tx.query(ctx, kActivePolicySQL);
  if (!rows) return std::unexpected(rows.error().wrap("read active configuration"));
  ActiveConfig out;
  if (rows->empty()) return out;
  auto row = (*rows)[0];
  if (auto epoch = frame::parseDecimalInt64(row.text(0))) out.Epoch = *epoch;
  // An active pointer without its record leaves no policy to take a threshold from.
  if (!row.is_null(1)) {
    // A policy that does not parse or is not an object is treated as absent and does not fail the
    // activation.
    if (auto policy = platform::json::parse(row.text(1)); policy && policy->is_object()) {
      out.Policy = std::move(*policy);
    }
  }
  return out;
}

platform::Result<std::vector<ConfigVote>> readVotes(const platform::Context& ctx, platform::db::Tx& tx,
                                                    int64_t epoch) {
  auto rows = tx.query(ctx, kVotesSQL, {epoch});
  if (!rows) return std::unexpected(rows.error().wrap("read votes"));
  std::vector<ConfigVote> out;
  for (auto row : *rows) {
    ConfigVote v;
    v.PeerID = std::string(row.text(0));
    v.Vote = std::string(row.text(1));
    if (!row.is_null(2)) v.Signature = std::string(row.text(2));
    // Empty when the vote's payload names no hash; countedApprovals then accepts the vote for the
    // epoch alone.
    v.NamedHash = std::string(row.text(3));
    v.VotedAt = frame::explorerFormatDBTimestamp(row.text(4)).value_or("");
    // Both comparisons are strict. With a proposal at 10:00 and the last activation at 11:00, a
    // vote of 10:30 is not current and the peer has to vote again; with nothing active yet, it is.
    v.Current = row.text(5) == "t";
    out.push_back(std::move(v));
  }
  return out;
}

// The certificate records what the decision rested on: the threshold, where it came from and the
// votes counted. previous_config_epoch is null for a first activation, and a vote without a
// signature is listed with null.
Json activationCertificate(int64_t epoch, std::string_view hash, std::string_view peerID,
                           const Json& previousEpoch, const ActivationOutcome& outcome) {
  Json approvals = Json::array();
  for (const auto& v : outcome.Approvals) {
    approvals.push_back(Json::obj({
        {"peer_id", v.PeerID},
        {"vote", v.Vote},
        {"signature", v.Signature ? Json(*v.Signature) : Json()},
        {"voted_at", v.VotedAt},
    }));
  }
  return Json::obj({
      {"schema", kActivationCertificateSchema},
      {"config_epoch", epoch},
      {"config_hash", hash},
      {"activated_by_peer", peerID},
      {"previous_config_epoch", previousEpoch},
      {"required_approvals", outcome.Threshold.Required},
      {"threshold_source", outcome.Threshold.Source},
      {"approval_count", static_cast<int64_t>(outcome.Approvals.size())},
      {"approvals", std::move(approvals)},
  });
}

}  // namespace

std::vector<ConfigVote> countedApprovals(const std::vector<ConfigVote>& votes,
                                         const std::set<std::string>& activeRelayPeerIDs,
                                         std::string_view configHash) {
  std::vector<ConfigVote> out;
  std::set<std::string> counted;
  for (const auto& v : votes) {
    // The match is exact, so Approve or another spelling does not count; the query has already
    // trimmed the blanks around it.
    if (!v.Current || v.Vote != "approve") continue;
    if (!v.NamedHash.empty() && v.NamedHash != configHash) continue;
    if (!activeRelayPeerIDs.contains(v.PeerID)) continue;
    // A peer counts once however many votes the caller passes in; the first one that passes the
    // checks above is kept.
    if (!counted.insert(v.PeerID).second) continue;
    out.push_back(v);
  }
  // Byte order of the peer id, whatever collation the database sorted by, gives the certificate a
  // stable order.
  std::sort(out.begin(), out.end(),
            [](const ConfigVote& a, const ConfigVote& b) { return a.PeerID < b.PeerID; });
  return out;
}

// A committee_threshold of 1 or more in the active policy wins: 3 stays 3 even with 10 active
// relays. Otherwise the default policy for the current relay count supplies it, raised to at least
// 1 so that an activation needs an approval.
ActivationThreshold activationThreshold(const frame::App& app, const std::optional<Json>& activePolicy,
                                        int64_t activeRelayCount) {
  if (activePolicy) {
    if (int64_t t = frame::relayInt(member(*activePolicy, "committee_threshold")); t >= 1) {
      return {t, kThresholdActiveConfig};
    }
  }
  Json fallback = defaultFastFinancePolicy(app, activeRelayCount, 0);
  return {std::max<int64_t>(frame::relayInt(member(fallback, "committee_threshold")), 1),
          kThresholdRegistryDefault};
}

platform::Result<std::set<std::string>> activeRelayPeerIDs(const platform::Context& ctx,
                                                           platform::db::Tx& tx) {
  auto rows = tx.query(ctx, kActiveRelaysSQL, {"relay", "active"});
  if (!rows) return std::unexpected(rows.error().wrap("read active relays"));
  std::set<std::string> out;
  for (auto row : *rows) {
    const std::string_view baseURL = row.text(0);
    // A URL without a normal form would share the id of the empty text.
    if (frame::normalizeRelayBaseURL(baseURL).empty()) continue;
    // Votes are matched by this derived id. URLs that give the same id fall together in the set
    // and count as one relay towards the default threshold.
    out.insert(frame::stableRelayPeerID(baseURL));
  }
  return out;
}

platform::Result<ActivationOutcome> activateNetworkConfig(frame::App& app, const platform::Context& ctx,
                                                          platform::db::Pool& pool, int64_t epoch,
                                                          const Json& record, std::string_view peerID) {
  const std::string hash = frame::relayString(member(record, "config_hash"));
  auto conn = pool.acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto tx = conn->begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // Taken before the first read, so that the pointer, relays and votes below are not judged while
  // another activation is between its count and its commit.
  if (auto st = platform::db::advisory_xact_lock(ctx, *tx, std::string(kActivationLock)); !st) {
    return std::unexpected(st.error().wrap("activation lock"));
  }
  auto active = readActiveConfig(ctx, *tx);
  if (!active) return std::unexpected(active.error());
  std::set<std::string> relays;
  // Without the table the set stays empty, no vote can count, and the threshold of at least 1
  // keeps the configuration inactive.
  if (frame::tableExists(ctx, &pool, "network_nodes")) {
    auto ids = activeRelayPeerIDs(ctx, *tx);
    if (!ids) return std::unexpected(ids.error());
    relays = std::move(*ids);
  }
  auto votes = readVotes(ctx, *tx, epoch);
  if (!votes) return std::unexpected(votes.error());

  ActivationOutcome out;
  // The policy in force decides, not the one in record, so a proposal cannot lower the bar for its
  // own activation.
  out.Threshold = activationThreshold(app, active->Policy, static_cast<int64_t>(relays.size()));
  out.Approvals = countedApprovals(*votes, relays, hash);
  // Too few approvals is a normal outcome, not an error: the caller gets the threshold and the
  // votes counted so far. Nothing has been written, and the rollback frees the lock.
  if (static_cast<int64_t>(out.Approvals.size()) < out.Threshold.Required) {
    if (auto st = tx->rollback(ctx); !st) return std::unexpected(st.error());
    return out;
  }

  auto certificate = platform::json::dump(activationCertificate(epoch, hash, peerID, active->Epoch, out));
  if (!certificate) return std::unexpected(certificate.error().wrap("activation certificate"));
  // There is a single pointer row, replaced in place. The update sets activated_at itself because
  // column defaults do not apply to it, and kVotesSQL compares later votes with that time.
  auto pointer =
      tx->exec(ctx,
               "INSERT INTO network_config_active (singleton, config_epoch, config_hash, "
               "activated_by_peer, activation_certificate) VALUES (true, $1, $2, $3, $4::jsonb) "
               "ON CONFLICT (singleton) DO UPDATE SET config_epoch = EXCLUDED.config_epoch, "
               "config_hash = EXCLUDED.config_hash, activated_by_peer = EXCLUDED.activated_by_peer, "
               "activation_certificate = EXCLUDED.activation_certificate, activated_at = now()",
               {epoch, hash, std::string(peerID), *certificate});
  if (!pointer) return std::unexpected(pointer.error().wrap("active pointer"));
  auto status = tx->exec(ctx,
                         "UPDATE network_config_records SET status = 'active', activated_at = now(), "
                         "activation_certificate = $2::jsonb WHERE config_epoch = $1",
                         {epoch, *certificate});
  if (!status) return std::unexpected(status.error().wrap("config record"));
  // Runs in the same transaction, so a failure here leaves the new pointer and status uncommitted
  // and the earlier configuration in force.
  if (auto st = materializeMembershipFromConfig(ctx, *tx, epoch, hash, record); !st) {
    return std::unexpected(st.error().wrap("membership epoch"));
  }
  if (auto st = tx->commit(ctx); !st) return std::unexpected(st.error());
  // Set after the commit has succeeded, so a failed commit is reported as an error and not as an
  // activation.
  out.Activated = true;
  return out;
}

}  // namespace meshd::chain
