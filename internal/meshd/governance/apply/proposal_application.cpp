/*
 * Carries out passed governance votes on the network registry and reports each as a status, an
 * error code and a certificate, which is the hash of a chain entry. applyPassedGovernanceProposal
 * chooses the applier by proposal type. Approvals and blocklist actions first look for work
 * already done, then append a chain entry, and last store that entry's hash in the registry,
 * because the hash exists only after the append. Registry errors do not leave as errors:
 * applicationErrorFromRegistryError turns them into codes of a failed outcome.
 */
#include "meshd/governance/apply/proposal_application.h"

#include <memory>
#include <optional>

#include "meshd/chain/state.h"
#include "meshd/chain/store.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/text.h"
#include "meshd/governance/proposals.h"
#include "meshd/governance/repository.h"
#include "meshd/governance/state.h"
#include "meshd/registry/lifecycle/lifecycle.h"
#include "meshd/registry/records.h"

namespace meshd::governance {

namespace {

constexpr std::string_view kErrRegistryChallengeNotVerified = "registry challenge is not verified";

// Changes only a to z, whatever the locale; bytes of other UTF-8 characters pass unchanged.
std::string upperASCII(std::string_view text) {
  std::string s(text);
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

GovernanceApplicationOutcome failed(std::string code) {
  return {"failed", std::move(code), ""};
}

GovernanceApplicationOutcome appliedWith(std::string certificateID) {
  return {"applied", "", std::move(certificateID)};
}

// The applier's store: none without a database.
std::unique_ptr<registry::NetworkRegistryStore> applierStore(frame::App& app) {
  return registry::networkRegistryStore(app);
}

// The chain entry of the given type that this vote's blocklist application
// already appended for the tombstone, if any: a retry after a lost tombstone
// write takes that entry instead of appending a second one.
platform::Result<std::optional<chain::SystemChainEntry>> appendedBlocklistEntry(
    frame::App& app, const platform::Context& ctx, std::string_view entryType, std::string_view voteID,
    std::string_view tombstoneID) {
  using Found = std::optional<chain::SystemChainEntry>;
  auto repo = governanceRepository(app);
  // Without a repository there is no chain id to search by, so the answer is that nothing was
  // found, and the caller goes on to append.
  if (!repo) return Found();
  std::unique_ptr<chain::SQLSystemChainEntryStore> own;
  // The app's own store is only borrowed. If there is none, a signed store is made for this call
  // and kept alive by the local owner until the search ends.
  chain::SQLSystemChainEntryStore* store = app.chain ? app.chain->systemChainStore.get() : nullptr;
  if (!store && (own = chain::newSignedSystemChainStore(app))) store = own.get();
  if (!store) return Found();
  auto entries = store->ListGovernanceEntries(ctx, repo->chainID(), voteID, {std::string(entryType)});
  // A failed search must not look like an empty one, or the caller would append a second entry.
  if (!entries) return platform::fail(std::move(entries.error()));
  for (auto& e : *entries) {
    const Json* t = e.Payload.find("tombstone");
    // Vote and entry type are already matched by the query; the tombstone id ties the entry to
    // this very application.
    if (t && governanceText(*t, "tombstone_id") == tombstoneID) return Found(std::move(e));
  }
  return Found();
}

struct blocklistAction {
  std::string_view action;
  std::string_view entryType;
};

// Expects the output of normalizeBlocklistAction; its empty text for an unknown action gives
// nothing here. Only QUARANTINE has a different entry type, QUARANTINE_ADD. The views point at
// string literals and so outlive the call.
std::optional<blocklistAction> blocklistActionOf(std::string_view normalized) {
  if (normalized == "BLOCKLIST_ADD") return blocklistAction{"BLOCKLIST_ADD", "BLOCKLIST_ADD"};
  if (normalized == "QUARANTINE") return blocklistAction{"QUARANTINE", "QUARANTINE_ADD"};
  if (normalized == "DELETE_TOMBSTONE") return blocklistAction{"DELETE_TOMBSTONE", "DELETE_TOMBSTONE"};
  if (normalized == "DELETE_ATTESTATION") return blocklistAction{"DELETE_ATTESTATION", "DELETE_ATTESTATION"};
  return std::nullopt;
}

// Node and service approval share their steps; only the record differs.
struct approvalTarget {
  // completedRegistryApproval needs this and the entry hash together: if either is blank, the
  // target counts as not yet approved.
  std::string approvedVoteID;
  std::string systemEntryHash;
  std::string challengeStatus;
};

// Read loads the target's approval state and update writes the vote and entry hash back, so the
// steps between stay the same for nodes and services. The id key serves twice: it finds the id in
// the proposal and names it in the chain entry.
template <class Read, class Update>
GovernanceApplicationOutcome applyApproval(frame::App& app, const platform::Context& ctx, int64_t at,
                                           std::string_view signer, const GovernanceVote& vote,
                                           std::string_view idKey, std::string_view requiredCode,
                                           std::string_view entryType, Read read, Update update) {
  std::string id = governanceText(vote.Proposal, idKey);
  if (id.empty()) return failed(std::string(requiredCode));
  auto store = applierStore(app);
  if (!store) return failed("REGISTRY_STORE_UNAVAILABLE");
  auto target = read(*store, id);
  if (!target) return applicationErrorFromRegistryError(&target.error());
  // Asked before the challenge check, so that a target already approved gives its settled outcome
  // whatever its challenge status is now.
  auto [done, complete] =
      completedRegistryApproval(target->approvedVoteID, target->systemEntryHash, vote.VoteID);
  if (complete) return done;
  // Has to stand before the append: an unverified target must not get an approval entry on the
  // chain.
  if (target->challengeStatus != "verified") return failed("REGISTRY_CHALLENGE_NOT_VERIFIED");
  auto entry = registry::appendNetworkRegistryEntry(
      app, ctx, entryType, Json::obj({{std::string(idKey), id}, {"vote_id", vote.VoteID}}), at, signer);
  if (!entry) return applicationErrorFromRegistryError(&entry.error());
  // The row takes the hash of the entry just appended, so this cannot move ahead of the append.
  if (auto st = update(*store, id, entry->EntryHash); !st)
    return applicationErrorFromRegistryError(&st.error());
  return appliedWith(entry->EntryHash);
}

}  // namespace

// Does nothing while the app has no governance state, so that state must exist before this call.
void installGovernanceProposalAppliers(frame::App& app) {
  if (app.governance) app.governance->proposalApplier = applyPassedGovernanceProposal;
}

GovernanceApplicationOutcome applyPassedGovernanceProposal(frame::App& app, const platform::Context& ctx,
                                                           int64_t at, std::string_view signer,
                                                           const GovernanceVote& vote,
                                                           const GovernanceTallyResult& result) {
  // Both fields must agree. Anything else is an ordinary result without an error code, and the
  // registry is not touched.
  if (!(result.Status == "passed" && result.Outcome == "YES_PASSED")) return {"not_applicable", "", ""};
  const std::string& type = vote.ProposalType;
  if (type == "node_remove") return applyNodeRemoveProposal(app, ctx, at, signer, vote);
  if (type == "node_approve") return applyNodeApproveProposal(app, ctx, at, signer, vote);
  if (type == "service_approve") return applyServiceApproveProposal(app, ctx, at, signer, vote);
  if (type == "block_delete_or_blocklist") return applyBlocklistProposal(app, ctx, at, signer, vote);
  // Settings are applied only together with their finalization.
  if (type == "settings_update") return failed("GOVERNANCE_ATOMIC_APPLICATION_REQUIRED");
  // A type without an applier is kept apart from a failure by its own status.
  return {"unsupported", "GOVERNANCE_APPLICATION_UNSUPPORTED", ""};
}

// Needs both a node id and a reason. Unlike the approvals it appends no entry itself:
// removeOfflineNetworkNode does the removal, and the entry hash of the node it returns becomes the
// certificate.
GovernanceApplicationOutcome applyNodeRemoveProposal(frame::App& app, const platform::Context& ctx,
                                                     int64_t at, std::string_view signer,
                                                     const GovernanceVote& vote) {
  std::string nodeID = governanceText(vote.Proposal, "node_id");
  std::string reason = governanceText(vote.Proposal, "reason");
  if (nodeID.empty() || reason.empty()) return failed("REGISTRY_NODE_REMOVE_PROPOSAL_INVALID");
  auto store = applierStore(app);
  if (!store) return failed("REGISTRY_STORE_UNAVAILABLE");
  auto node = store->GetNode(ctx, nodeID);
  if (!node) return applicationErrorFromRegistryError(&node.error());
  // Must come before the offline check, which would turn a repeated removal into a failure. The
  // stored hash is returned whichever vote removed the node.
  if (node->Status == "removed") return appliedWith(node->SystemEntryHash);
  // Governance removes only nodes that have already gone offline.
  if (node->Status != "offline") return failed("REGISTRY_NODE_NOT_OFFLINE");
  auto removed = registry::removeOfflineNetworkNode(app, ctx, *store, *node, reason, vote.VoteID, signer, at);
  if (!removed) return applicationErrorFromRegistryError(&removed.error());
  return appliedWith(removed->SystemEntryHash);
}

GovernanceApplicationOutcome applyNodeApproveProposal(frame::App& app, const platform::Context& ctx,
                                                      int64_t at, std::string_view signer,
                                                      const GovernanceVote& vote) {
  // Both lambdas capture by reference, which holds because applyApproval calls them before it
  // returns and does not keep them.
  return applyApproval(
      app, ctx, at, signer, vote, "node_id", "REGISTRY_NODE_ID_REQUIRED", "NODE_APPROVED",
      [&](registry::NetworkRegistryStore& store, const std::string& id) -> platform::Result<approvalTarget> {
        auto node = store.GetNode(ctx, id);
        if (!node) return platform::fail(std::move(node.error()));
        return approvalTarget{node->ApprovedVoteID, node->SystemEntryHash, node->ChallengeStatus};
      },
      [&](registry::NetworkRegistryStore& store, const std::string& id, const std::string& hash) {
        return store.UpdateNodeApproved(ctx, id, vote.VoteID, hash, at);
      });
}

GovernanceApplicationOutcome applyServiceApproveProposal(frame::App& app, const platform::Context& ctx,
                                                         int64_t at, std::string_view signer,
                                                         const GovernanceVote& vote) {
  return applyApproval(
      app, ctx, at, signer, vote, "service_id", "REGISTRY_SERVICE_ID_REQUIRED", "SERVICE_APPROVED",
      [&](registry::NetworkRegistryStore& store, const std::string& id) -> platform::Result<approvalTarget> {
        auto service = store.GetService(ctx, id);
        if (!service) return platform::fail(std::move(service.error()));
        return approvalTarget{service->ApprovedVoteID, service->SystemEntryHash, service->ChallengeStatus};
      },
      [&](registry::NetworkRegistryStore& store, const std::string& id, const std::string& hash) {
        return store.UpdateServiceApproved(ctx, id, vote.VoteID, hash, at);
      });
}

// Missing optional fields get defaults. A proposal with only action "quarantine" and block_id "b1"
// becomes target type block, target b1, reason governance and a QUARANTINE_ADD entry. Only the
// action and a target are required.
GovernanceApplicationOutcome applyBlocklistProposal(frame::App& app, const platform::Context& ctx, int64_t at,
                                                    std::string_view signer, const GovernanceVote& vote) {
  auto action = blocklistActionOf(normalizeBlocklistAction(governanceText(vote.Proposal, "action")));
  if (!action) return failed("REGISTRY_BLOCKLIST_ACTION_INVALID");
  std::string targetType = frame::asciiLower(governanceText(vote.Proposal, "target_type"));
  if (targetType.empty()) targetType = "block";
  std::string target = governanceText(vote.Proposal, "target_id");
  // target_id wins when both are given.
  if (target.empty()) target = governanceText(vote.Proposal, "block_id");
  if (target.empty()) return failed("REGISTRY_BLOCKLIST_TARGET_REQUIRED");
  std::string reason = governanceText(vote.Proposal, "reason_code");
  if (reason.empty()) reason = "governance";
  std::string tombstoneID = governanceText(vote.Proposal, "tombstone_id");
  if (tombstoneID.empty()) {
    // The id is derived from the vote and its target, so a retry arrives at the same tombstone and
    // finds earlier work. The time is left out because it may differ between attempts.
    auto hash = frame::canonicalHash(Json::obj({{"action", std::string(action->action)},
                                                {"target_id", target},
                                                {"target_type", targetType},
                                                {"vote_id", vote.VoteID}}));
    if (!hash) return failed("REGISTRY_BLOCKLIST_HASH_FAILED");
    tombstoneID = "tombstone-" + hash->substr(0, 24);
  }
  auto store = applierStore(app);
  if (!store) return failed("REGISTRY_STORE_UNAVAILABLE");

  // Applied once per vote: a tombstone this vote already recorded, or the
  // entry it already appended, ends the work here.
  if (auto stored = store->GetTombstone(ctx, tombstoneID)) {
    // A tombstone of another vote, or one without an entry hash, does not count as done; the steps
    // below then go on under the same id.
    if (stored->VoteID == vote.VoteID && !frame::trimSpace(stored->SystemEntryHash).empty()) {
      return appliedWith(stored->SystemEntryHash);
    }
  } else if (!registry::isRegistryError(stored.error(), registry::kErrNetworkTombstoneNotFound)) {
    // Only "not found" may continue. After any other read error it is unknown whether the vote was
    // already applied.
    return applicationErrorFromRegistryError(&stored.error());
  }

  registry::NetworkBlocklistTombstone t;
  t.TombstoneID = tombstoneID;
  t.TargetType = targetType;
  t.TargetID = target;
  t.Action = std::string(action->action);
  t.ReasonCode = reason;
  t.Status = "active";
  // Only DELETE_TOMBSTONE sets this flag, and only DELETE_ATTESTATION clears the next one.
  // BLOCKLIST_ADD and QUARANTINE therefore block future interaction but keep the payload.
  t.DeletePayload = action->action == "DELETE_TOMBSTONE";
  t.BlockFutureInteraction = action->action != "DELETE_ATTESTATION";
  t.VoteID = vote.VoteID;
  t.CreatedAt = at;
  t.AppliedAt = at;

  auto earlier = appendedBlocklistEntry(app, ctx, action->entryType, vote.VoteID, tombstoneID);
  if (!earlier) return applicationErrorFromRegistryError(&earlier.error());
  std::string entryHash;
  if (*earlier) {
    entryHash = (*earlier)->EntryHash;
  } else {
    // The tombstone goes into the entry while its own hash field is still empty, since that hash
    // comes from this append. The key "tombstone" is the one appendedBlocklistEntry looks under.
    auto entry = registry::appendNetworkRegistryEntry(
        app, ctx, action->entryType,
        Json::obj({{"tombstone", registry::tombstoneJSON(t)}, {"vote_id", vote.VoteID}}), at, signer);
    if (!entry) return applicationErrorFromRegistryError(&entry.error());
    entryHash = entry->EntryHash;
  }
  t.SystemEntryHash = entryHash;
  if (auto st = store->UpsertTombstone(ctx, t); !st) return applicationErrorFromRegistryError(&st.error());
  return appliedWith(entryHash);
}

// The flag tells the caller to stop with the given outcome. With stored vote v1 and hash h, vote
// v1 gets applied with h, and vote v2 gets not_applicable with h. If the stored vote or hash is
// blank, the flag is false and the approval goes on.
std::pair<GovernanceApplicationOutcome, bool> completedRegistryApproval(std::string_view approvedVoteID,
                                                                        std::string_view systemEntryHash,
                                                                        std::string_view voteID) {
  std::string approved(frame::trimSpace(approvedVoteID));
  std::string hash(frame::trimSpace(systemEntryHash));
  if (approved.empty() || hash.empty()) return {{}, false};
  if (approved == voteID) return {appliedWith(hash), true};
  return {{"not_applicable", "", hash}, true};
}

// Accepts several spellings: " quarantine-add " becomes QUARANTINE_ADD and then QUARANTINE. An
// unknown action gives an empty text, and so do two spaces between words, as each turns into its
// own underscore.
std::string normalizeBlocklistAction(std::string_view text) {
  std::string s = upperASCII(frame::trimSpace(text));
  for (auto& c : s) {
    if (c == '-' || c == ' ') c = '_';
  }
  if (s == "BLOCKLIST" || s == "BLOCKLIST_ADD") return "BLOCKLIST_ADD";
  if (s == "QUARANTINE" || s == "QUARANTINE_ADD") return "QUARANTINE";
  if (s == "DELETE" || s == "TOMBSTONE" || s == "DELETE_TOMBSTONE") return "DELETE_TOMBSTONE";
  if (s == "ATTEST" || s == "DELETE_ATTESTATION") return "DELETE_ATTESTATION";
  return "";
}

// Null stands for no error and gives applied without a certificate. Known registry errors are
// matched first, because a message with spaces would otherwise end in the general code at the
// bottom.
GovernanceApplicationOutcome applicationErrorFromRegistryError(const platform::Error* err) {
  if (!err) return {"applied", "", ""};
  using registry::isRegistryError;
  if (isRegistryError(*err, registry::kErrNetworkRegistryUnavailable))
    return failed("REGISTRY_STORE_UNAVAILABLE");
  if (isRegistryError(*err, registry::kErrNetworkNodeNotFound)) return failed("REGISTRY_NODE_NOT_FOUND");
  if (isRegistryError(*err, registry::kErrNetworkServiceNotFound))
    return failed("REGISTRY_SERVICE_NOT_FOUND");
  if (isRegistryError(*err, kErrRegistryChallengeNotVerified))
    return failed("REGISTRY_CHALLENGE_NOT_VERIFIED");
  // A message of one word is taken as a code itself: "registry_busy" gives REGISTRY_BUSY, while
  // "connection lost" contains a space and gives GOVERNANCE_APPLICATION_FAILED.
  std::string code = upperASCII(frame::trimSpace(err->message()));
  if (!code.empty() && code.find_first_of(" \t\r\n\f\v") == std::string::npos) return failed(code);
  return failed("GOVERNANCE_APPLICATION_FAILED");
}

}  // namespace meshd::governance
