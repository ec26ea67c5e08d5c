// enroller storage-node: one storage node enrolled as active, with its join
// and approval entries on the system chain and its registry row.
#include <fmt/format.h>

#include "meshd/chain/entry.h"
#include "meshd/chain/settings.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/registry/lifecycle/join_fee.h"
#include "meshd/registry/lifecycle/mutation.h"
#include "meshd/registry/lifecycle/node_join.h"
#include "meshd/registry/records.h"
#include "meshd/tools/enroller.h"

namespace meshd::tools {

using platform::json::Json;
using registry::NetworkNodeRecord;

namespace {

platform::Error storageBootstrapError(std::string text) {
  return platform::Error(platform::ErrorCode::InvalidArgument, std::move(text));
}

// Exactly 32 bytes, each printable ASCII other than space.
bool walletIDBytesOK(std::string_view id) {
  if (id.size() != 32) return false;
  // The byte is read as unsigned so that values from 0x80 up compare above '~' and are refused; as
  // a signed char they would be negative, which the lower bound alone would have to catch.
  for (unsigned char c : id)
    if (c < '!' || c > '~') return false;
  return true;
}

// Returns an owned copy, so a caller can assign the result back to the very string the view was
// taken from.
std::string trimmedText(std::string_view s) {
  return std::string(frame::trimSpace(s));
}

// Blank text counts as absent: "  " yields the default, while " 3 " yields "3".
std::string orDefault(std::string_view s, std::string_view def) {
  std::string t = trimmedText(s);
  return t.empty() ? std::string(def) : t;
}

}  // namespace

// The hashes and the confirm guard appear only when set, so the key set tells the outcomes apart.
// A dry run carries confirm_guard and no hashes, an already active node has none of the three, and
// a fresh enrolment has both hashes.
Json StorageNodeBootstrapResult::toJSON() const {
  Json out = Json::record();
  out.set("status", Status);
  out.set("dry_run", DryRun);
  out.set("node", registry::nodeRecordJSON(Node));
  if (!JoinEntryHash.empty()) out.set("join_entry_hash", JoinEntryHash);
  if (!ApprovalHash.empty()) out.set("approval_entry_hash", ApprovalHash);
  out.set("idempotent", Idempotent);
  if (!ConfirmGuard.empty()) out.set("confirm_guard", ConfirmGuard);
  out.set("join_fee_status", JoinFeeStatus);
  out.set("source", Source);
  out.set("reason", Reason);
  return out;
}

// Trimming comes first, so that whitespace-only input counts as empty for the defaults here and
// for the required-field checks in validateStorageNodeBootstrapOptions. The database flags are
// left as given; applyStorageBootstrapDBOverrides trims those it needs trimmed.
StorageNodeBootstrapOptions normalizeStorageNodeBootstrapOptions(StorageNodeBootstrapOptions o) {
  o.NodeID = trimmedText(o.NodeID);
  o.OwnerWalletID = trimmedText(o.OwnerWalletID);
  o.NodeWalletID = trimmedText(o.NodeWalletID);
  o.SignPubkey = trimmedText(o.SignPubkey);
  o.BaseURL = trimmedText(o.BaseURL);
  o.Protocol = orDefault(o.Protocol, "3");
  o.CryptoProfile = orDefault(o.CryptoProfile, "qor-pq-v1");
  o.Reason = orDefault(o.Reason, "initial_storage_bootstrap");
  o.JoinFeeStatus = orDefault(o.JoinFeeStatus, "operator_bootstrap_waived");
  // An explicit node id wins; otherwise it is derived from the node wallet, so wallet W gives
  // "storage:W". With both empty the id stays empty and validation reports the missing node id
  // first.
  if (o.NodeID.empty() && !o.NodeWalletID.empty()) o.NodeID = "storage:" + o.NodeWalletID;
  return o;
}

// Expects normalised options, because it compares fields as they stand. The first broken rule
// decides the message, and nothing is read from or written to the store here.
platform::Status validateStorageNodeBootstrapOptions(const StorageNodeBootstrapOptions& o) {
  if (o.NodeID.empty()) return std::unexpected(storageBootstrapError("node-id is required"));
  if (!walletIDBytesOK(o.OwnerWalletID))
    return std::unexpected(storageBootstrapError("owner-wallet-id must be 32 ASCII bytes"));
  if (!walletIDBytesOK(o.NodeWalletID))
    return std::unexpected(storageBootstrapError("node-wallet-id must be 32 ASCII bytes"));
  if (o.SignPubkey.empty()) return std::unexpected(storageBootstrapError("sign-pubkey is required"));
  if (!registry::validateRegistryURL(o.BaseURL))
    return std::unexpected(storageBootstrapError("REGISTRY_INVALID_URL: base-url must be https URL"));
  // This path records a fee status without taking a payment, so the two paid values are refused.
  // The match is exact; surrounding spaces were already removed by normalisation.
  if (o.JoinFeeStatus == "paid_to_devfund" || o.JoinFeeStatus == "paid")
    return std::unexpected(storageBootstrapError("operator bootstrap must not mark join fee as paid"));
  return {};
}

// Lays command-line values over a loaded config. A blank flag leaves the configured value in
// place, and built-in defaults fill only what both sources left unset, which is why they come
// after the overrides.
void applyStorageBootstrapDBOverrides(frame::Config& cfg, const StorageNodeBootstrapOptions& o) {
  frame::DBConfig& db = cfg.DB;
  auto replace = [](std::string& field, std::string_view flag) {
    std::string v = trimmedText(flag);
    if (!v.empty()) field = std::move(v);
  };
  replace(db.Host, o.DBHost);
  replace(db.Name, o.DBName);
  replace(db.User, o.DBUser);
  replace(db.SSLMode, o.DBSSLMode);
  replace(db.Schema, o.DBSchema);
  if (o.DBPort > 0) db.Port = o.DBPort;
  // The password is taken verbatim, since spaces at its ends may be part of it.
  if (!o.DBPass.empty()) db.Password = o.DBPass;
  if (db.Port <= 0) db.Port = 5432;
  if (db.SSLMode.empty()) db.SSLMode = "prefer";
  if (db.Schema.empty()) db.Schema = "public";
  // Recomputed last so that flags alone can complete a config that was not usable before. Host,
  // name and user decide it; a missing password does not count against it.
  db.Configured = !frame::trimSpace(db.Host).empty() && !frame::trimSpace(db.Name).empty() &&
                  !frame::trimSpace(db.User).empty();
}

// Checks run from cheap to costly: options, write confirmation, store, settings, then the existing
// row. Only after all of them are the join entry, the approval entry and the registry row written,
// in that order, each step using a hash from the one before or the plan itself.
platform::Result<StorageNodeBootstrapResult> BootstrapStorageNode(const platform::Context& ctx,
                                                                  frame::App* app,
                                                                  StorageNodeBootstrapOptions raw) {
  if (!app) return platform::fail(platform::ErrorCode::InvalidArgument, "app is required");
  const StorageNodeBootstrapOptions o = normalizeStorageNodeBootstrapOptions(std::move(raw));
  if (auto st = validateStorageNodeBootstrapOptions(o); !st) return std::unexpected(std::move(st.error()));
  // Write mode needs the environment variable to be exactly "1"; unset or any other value stops
  // the call before the store is touched. A dry run skips this check.
  if (!o.DryRun && frame::lookupEnv(std::string(kStorageBootstrapConfirmEnv)).value_or("") != "1") {
    return platform::fail(platform::ErrorCode::InvalidArgument,
                          std::string(kStorageBootstrapConfirmEnv) + "=1 is required for write mode");
  }
  auto store = registry::networkRegistryStore(*app);
  if (!store)
    return platform::fail(platform::ErrorCode::Unavailable,
                          std::string(registry::kErrNetworkRegistryUnavailable));
  const int64_t now = frame::unixNow();
  // The settings supply the join fee, so a node is not planned without them. This also applies to
  // dry runs and to nodes that turn out to exist already.
  auto settings = chain::networkSystemState(*app, ctx);
  if (settings.error || !settings.state) {
    return platform::fail(
        platform::ErrorCode::Unavailable,
        settings.error ? settings.error->message : std::string("system settings are unavailable"));
  }

  NetworkNodeRecord planned;
  planned.NodeID = o.NodeID;
  planned.NodeType = "storage";
  planned.OwnerWalletID = o.OwnerWalletID;
  planned.NodeWalletID = o.NodeWalletID;
  planned.SignPubkey = o.SignPubkey;
  planned.BaseURL = o.BaseURL;
  planned.ProtocolVersion = o.Protocol;
  planned.CryptoProfile = o.CryptoProfile;
  planned.Capabilities = {"storage", "heartbeat", "system-settings-client"};
  planned.Status = "active";
  // The amount comes from the active settings even when the status says it was waived, so the
  // record shows which fee the status refers to.
  planned.JoinFeeUnits = registry::registryJoinFeeUnits(settings.state->ActiveSettings, "storage");
  planned.JoinFeeStatus = o.JoinFeeStatus;
  planned.ChallengeStatus = "verified";
  // No vote took place, so the vote id names the bootstrap instead, with default options
  // "operator_bootstrap:initial_storage_bootstrap".
  planned.ApprovedVoteID = "operator_bootstrap:" + o.Reason;
  planned.Source = "operator_bootstrap";
  planned.Reason = o.Reason;
  planned.CreatedAt = planned.UpdatedAt = now;
  planned.ApprovedAt = now;

  StorageNodeBootstrapResult result;
  // The lookup runs in dry runs too, so a rehearsal meets the same conflicts as a real run.
  auto stored = store->GetNode(ctx, o.NodeID);
  if (stored) {
    if (!o.AllowExisting)
      return platform::fail(platform::ErrorCode::AlreadyExists,
                            std::string(registry::kErrNetworkNodeAlreadyExists));
    // Only an active node is done; a removed, blocked or half-enrolled one is
    // reported as what it is, never as success.
    if (stored->Status != "active") {
      return platform::fail(platform::ErrorCode::Conflict,
                            fmt::format("network node {} already exists with status {}; nothing was written",
                                        o.NodeID, chain::quoteText(stored->Status)));
    }
    result.Status = "already_active";
    result.DryRun = o.DryRun;
    // The stored record is returned untouched: the options of this call, such as a different base
    // URL, do not update an existing node.
    result.Node = *stored;
    result.Idempotent = true;
    result.JoinFeeStatus = stored->JoinFeeStatus;
    result.Source = orDefault(stored->Source, "operator_bootstrap");
    result.Reason = stored->Reason;
    return result;
  }
  // Not found is the one lookup error that means the id is free. Any other failure leaves that
  // unknown, so it is passed on rather than treated as a new node.
  if (!registry::isRegistryError(stored.error(), registry::kErrNetworkNodeNotFound))
    return std::unexpected(std::move(stored.error()));

  result.JoinFeeStatus = planned.JoinFeeStatus;
  result.Source = planned.Source;
  result.Reason = planned.Reason;
  if (o.DryRun) {
    result.Status = "dry_run";
    result.DryRun = true;
    // The planned node is shown as active but has no system entry hash, because that hash exists
    // only once the approval entry is appended.
    result.Node = planned;
    result.ConfirmGuard = std::string(kStorageBootstrapConfirmEnv) + "=1";
    return result;
  }

  // The join request must show the node as it stands before approval, so the copy goes back to
  // pending with no approval time or entry hash. The planned record itself stays active for the
  // final write.
  NetworkNodeRecord joining = planned;
  joining.Status = "approval_pending";
  joining.ApprovedAt.reset();
  joining.SystemEntryHash.clear();
  auto join = registry::appendNetworkRegistryEntry(*app, ctx, "NODE_JOIN_REQUEST",
                                                   Json::obj({{"node", registry::nodeRecordJSON(joining)},
                                                              {"source", "operator_bootstrap"},
                                                              {"reason", planned.Reason},
                                                              {"join_fee_status", planned.JoinFeeStatus}}),
                                                   now, planned.OwnerWalletID);
  if (!join) return std::unexpected(std::move(join.error()).wrap("append NODE_JOIN_REQUEST"));
  // Appended second because its payload names the join entry by hash, tying the approval to that
  // exact request. Both entries carry the same timestamp.
  auto approval = registry::appendNetworkRegistryEntry(*app, ctx, "NODE_APPROVED",
                                                       Json::obj({{"node_id", planned.NodeID},
                                                                  {"node_type", "storage"},
                                                                  {"source", "operator_bootstrap"},
                                                                  {"reason", planned.Reason},
                                                                  {"join_fee_status", planned.JoinFeeStatus},
                                                                  {"join_entry_hash", join->EntryHash}}),
                                                       now, planned.OwnerWalletID);
  if (!approval) return std::unexpected(std::move(approval.error()).wrap("append NODE_APPROVED"));
  // The registry row points at the approval entry, not the join entry, so it can be stored only
  // after both appends have succeeded.
  planned.SystemEntryHash = approval->EntryHash;
  if (auto st = store->UpsertNode(ctx, planned); !st)
    return std::unexpected(std::move(st.error()).wrap("store node"));
  result.Status = "active";
  result.Node = planned;
  result.JoinEntryHash = join->EntryHash;
  result.ApprovalHash = approval->EntryHash;
  return result;
}

}  // namespace meshd::tools
