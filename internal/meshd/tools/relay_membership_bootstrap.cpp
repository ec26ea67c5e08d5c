// enroller relay-config-membership: one active relay node in the registry for
// every relay of the active network configuration's membership.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "meshd/chain/config_routes.h"
#include "meshd/chain/entry.h"
#include "meshd/chain/network_config.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/private_file.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/node/new_app.h"
#include "meshd/node/peer_ping.h"
#include "meshd/registry/lifecycle/mutation.h"
#include "meshd/registry/lifecycle/node_join.h"
#include "meshd/registry/records.h"
#include "meshd/tools/cli_flags.h"
#include "meshd/tools/cli_report.h"
#include "meshd/tools/enroller.h"
#include "meshd/traffic/mldsa_verify.h"

namespace meshd::tools {

using platform::json::Json;
using registry::NetworkNodeRecord;

namespace {

// Length of a decoded ML-DSA-65 public key. Comparing the decoded size, not the text length, lets
// the check work on whatever text form the decoder accepts.
constexpr size_t kMLDSA65PublicKeyBytes = 1952;

// Refusals of the options or of the configuration all carry InvalidArgument, with a message that
// the command prints as it is.
platform::Error membershipError(std::string text) {
  return platform::Error(platform::ErrorCode::InvalidArgument, std::move(text));
}

// The wallet id form accepted here is exactly 32 letters or digits, so an empty id fails as well.
// The characters are taken as unsigned char because std::isalnum is undefined for negative values.
bool alnumWalletID(std::string_view id) {
  if (id.size() != 32) return false;
  return std::ranges::all_of(id, [](unsigned char c) { return std::isalnum(c) != 0; });
}

// True when the text decodes and has the full key length. It must hold before a wallet id is
// derived from a key, and both callers below check in that order.
bool mldsa65PublicKey(std::string_view text) {
  auto bytes = traffic::decodeMLDSATransport(text);
  return bytes && bytes->size() == kMLDSA65PublicKeyBytes;
}

// One relay of the membership list: its URL and the identity its entry names.
struct membershipRelay {
  std::string url;  // normalised
  std::string signPubkey;
  std::string ownerWalletID;
};

// Entries are URL texts or objects naming the URL (base_url, url, relay or
// public_url) and, optionally, the relay's own sign_pubkey and owner_wallet_id.
membershipRelay readMembershipEntry(const Json& entry) {
  membershipRelay r;
  // A plain entry gives a URL and no identity, so the relay later gets a key only if it is this
  // node itself.
  if (!entry.is_object()) {
    r.url = frame::normalizeRelayBaseURL(frame::relayString(entry));
    return r;
  }
  // The first name whose value normalises to a URL wins, not the first one present: with base_url
  // " " and url "b.example" the relay is still found under url. If none of them works, the URL
  // stays empty and the caller drops the entry.
  for (auto key : {"base_url", "url", "relay", "public_url"}) {
    r.url = frame::normalizeRelayBaseURL(frame::relayString(frame::member(entry, key)));
    if (!r.url.empty()) break;
  }
  // Both values are passed on unchecked. relayConfigMembershipRecords trims them, refuses a key
  // that is not valid, and passes over an owner that is not in wallet form.
  r.signPubkey = frame::relayString(frame::member(entry, "sign_pubkey"));
  r.ownerWalletID = frame::relayString(frame::member(entry, "owner_wallet_id"));
  return r;
}

// A missing list and an empty one count the same, which lets the caller fall back from the
// membership's list to the configuration's.
bool nonEmptyList(const Json& v) {
  return v.is_array() && !v.as_array().empty();
}

// The hash members appear only for entries appended in this run, so a planned or already active
// relay shows neither, and one approved from a pending state shows only the approval.
Json itemJSON(const RelayConfigMembershipItem& item) {
  Json out = Json::record();
  out.set("node", registry::nodeRecordJSON(item.Node));
  out.set("status", item.Status);
  if (!item.JoinHash.empty()) out.set("join_entry_hash", item.JoinHash);
  if (!item.ApproveHash.empty()) out.set("approval_entry_hash", item.ApproveHash);
  return out;
}

// Appends the approval that refers to joinHash, then stores the node with that approval's hash.
// The order is fixed because the stored record needs the hash that the append returns. If the
// append fails, this function stores nothing; if the store fails, the approval entry has already
// been appended. The record comes by value since the hash is written into it.
platform::Result<chain::SystemChainEntry> approveMaterializedRelay(
    frame::App& app, const platform::Context& ctx, registry::NetworkRegistryStore& store,
    const std::string& joinHash, const std::string& reason, NetworkNodeRecord record) {
  // The entry is dated with the record's own creation time, so the join request and the approval
  // of a new relay carry the same time.
  auto approval =
      registry::appendNetworkRegistryEntry(app, ctx, "NODE_APPROVED",
                                           Json::obj({{"node_id", record.NodeID},
                                                      {"node_type", "relay"},
                                                      {"source", "operator_bootstrap"},
                                                      {"reason", reason},
                                                      {"vote_id", record.ApprovedVoteID},
                                                      {"join_fee_status", "operator_bootstrap_waived"},
                                                      {"join_entry_hash", joinHash}}),
                                           record.CreatedAt, record.OwnerWalletID);
  if (!approval) return std::unexpected(std::move(approval.error()).wrap("append NODE_APPROVED"));
  // Replaces whatever hash the record had, so the stored node points to its approval and not to
  // its join request.
  record.SystemEntryHash = approval->EntryHash;
  if (auto st = store.UpsertNode(ctx, record); !st)
    return std::unexpected(std::move(st.error()).wrap("store relay node " + record.NodeID));
  return approval;
}

}  // namespace

// confirm_guard is written only when it is set, which happens in a dry run: it tells the operator
// what the write run needs.
Json RelayConfigMembershipResult::toJSON() const {
  Json out = Json::record();
  out.set("status", Status);
  out.set("dry_run", DryRun);
  out.set("idempotent", Idempotent);
  out.set("config_epoch", ConfigEpoch);
  out.set("config_hash", ConfigHash);
  Json items = Json::array();
  for (const auto& item : Items) items.push_back(itemJSON(item));
  out.set("items", std::move(items));
  if (!ConfirmGuard.empty()) out.set("confirm_guard", ConfirmGuard);
  return out;
}

// Returns the active configuration with its membership taken from the record of the same epoch.
// Without a positive epoch, or when that record has no membership object or an empty one, the
// configuration comes back as it was, and whatever relay list it holds is used.
Json relayBootstrapConfig(frame::App& app, const platform::Context& ctx, const Json& active) {
  Json config = frame::cloneMap(active);
  const int64_t epoch = frame::relayInt(frame::member(config, "config_epoch"));
  if (epoch <= 0) return config;
  Json record = chain::networkConfigRecord(app, ctx, epoch);
  const Json& membership = frame::member(record, "membership");
  if (!membership.is_object() || membership.as_object().empty()) return config;
  // The membership is taken over whole, so entries that are objects keep their own key and owner
  // for readMembershipEntry.
  config["membership"] = membership;
  // The top-level list is rebuilt from the same membership, so that the two lists in the result
  // don't describe different epochs.
  Json relays = Json::array();
  for (const auto& url : frame::relayStrings(frame::member(membership, "active_relays")))
    relays.push_back(url);
  config["active_relays"] = std::move(relays);
  return config;
}

// Turns the membership into planned registry records without reading or writing the registry. It
// settles this node's key, wallet and owner first, then reads and sorts the relays, then gives
// each the identity that belongs to it. One bad key named by an entry refuses the whole list, so
// no partial plan reaches the caller. Repeated URLs are kept and lead to records with the same
// NodeID.
platform::Result<std::vector<NetworkNodeRecord>> relayConfigMembershipRecords(
    const Json& config, const RelayIdentityInputs& in, const RelayConfigMembershipOptions& o) {
  // A key given by the operator wins over the one this node advertises. It is required even if no
  // relay in the list turns out to be this node.
  std::string key(frame::trimSpace(o.SignPubkey));
  if (key.empty()) key = std::string(frame::trimSpace(in.AdvertisedKey));
  if (!mldsa65PublicKey(key))
    return std::unexpected(membershipError("a valid ML-DSA-65 lifecycle signing public key is required"));
  const std::string derived = node::derivePeerWalletIDFromPublicKey(key).walletID;
  std::string nodeWallet(frame::trimSpace(o.NodeWalletID));
  // A given node wallet can only confirm the derived one, never replace it. The form check that
  // follows also catches a derivation that yields nothing, since an empty id would otherwise equal
  // itself.
  if (nodeWallet.empty()) nodeWallet = derived;
  if (!alnumWalletID(nodeWallet) || nodeWallet != derived)
    return std::unexpected(membershipError("node wallet_id must match the lifecycle signing public key"));
  const std::string givenOwner(frame::trimSpace(o.OwnerWalletID));
  // Two values are kept on purpose: owner falls back to this node's wallet and is used for this
  // node's relay alone, while givenOwner stays empty when nothing was given, so that other relays
  // are not assigned to this node.
  const std::string owner = givenOwner.empty() ? nodeWallet : givenOwner;
  if (!alnumWalletID(owner)) return std::unexpected(membershipError("owner wallet_id is invalid"));

  const Json& fromMembership = frame::member(frame::member(config, "membership"), "active_relays");
  const Json& fromConfig = frame::member(config, "active_relays");
  // The membership's list is preferred, and the configuration's own is read only if that one is
  // missing or empty. The two are not merged.
  const Json* list = nonEmptyList(fromMembership) ? &fromMembership
                     : nonEmptyList(fromConfig)   ? &fromConfig
                                                  : nullptr;
  if (!list) return std::unexpected(membershipError("active network config contains no Relay members"));
  std::vector<membershipRelay> relays;
  for (const auto& entry : list->as_array()) {
    membershipRelay r = readMembershipEntry(entry);
    // Entries without a usable URL are dropped here without an error; only a list with nothing
    // left is refused, at the end.
    if (!r.url.empty()) relays.push_back(std::move(r));
  }
  // Sorting by URL makes the plan independent of the order in the configuration. The sort is
  // stable, so repeats of one URL stay in list order, and in a write run the first of them decides
  // what is stored.
  std::ranges::stable_sort(relays, {}, &membershipRelay::url);

  const int64_t version = frame::relayInt(frame::member(config, "protocol_version"));
  std::string crypto(frame::trimSpace(frame::relayString(frame::member(config, "crypto_profile"))));
  // Trimmed before the test, so a profile of blanks gets the default as well.
  if (crypto.empty()) crypto = "qor-pq-v1";
  std::string reason(frame::trimSpace(o.Reason));
  if (reason.empty()) reason = "legacy_genesis_membership";
  const std::string ownURL = frame::normalizeRelayBaseURL(in.OwnBaseURL);

  std::vector<NetworkNodeRecord> records;
  for (const auto& r : relays) {
    NetworkNodeRecord n;
    // The id is derived from the normalised URL, so different spellings of one address give one
    // node, and a later run finds the node that an earlier one stored.
    n.NodeID = "relay:" + frame::stableRelayPeerID(r.url);
    n.NodeType = "relay";
    // Peers check a relay's calls against the key registered for it, so a
    // relay gets the key it is known by: its entry's own, this node's for
    // this node, else none until it joins with its own.
    if (!frame::trimSpace(r.signPubkey).empty()) {
      const std::string named(frame::trimSpace(r.signPubkey));
      if (!mldsa65PublicKey(named))
        return std::unexpected(membershipError(
            fmt::format("membership entry of {} names no valid ML-DSA-65 signing public key", r.url)));
      n.SignPubkey = named;
      // The wallet comes from the named key itself and not from the entry, so the two can't
      // disagree.
      n.NodeWalletID = node::derivePeerWalletIDFromPublicKey(named).walletID;
      const std::string entryOwner(frame::trimSpace(r.ownerWalletID));
      // Owner by preference: the entry's own if it has wallet form, else the one the operator
      // gave, else the relay's own wallet. A malformed entry owner is passed over rather than
      // refused.
      n.OwnerWalletID = alnumWalletID(entryOwner) ? entryOwner
                        : givenOwner.empty()      ? n.NodeWalletID
                                                  : givenOwner;
    } else if (!ownURL.empty() && r.url == ownURL) {
      n.SignPubkey = key;
      n.NodeWalletID = nodeWallet;
      n.OwnerWalletID = owner;
    } else {
      // The key and node wallet stay empty here, and the owner too unless the operator gave one.
      n.OwnerWalletID = givenOwner;
    }
    n.BaseURL = r.url;
    // A version of 0 is treated as not set and becomes "3"; a configured 4 becomes "4".
    n.ProtocolVersion = version == 0 ? "3" : std::to_string(version);
    n.CryptoProfile = crypto;
    n.Capabilities = {"relay", "network-registry", "system-chain"};
    // The record is planned in its final, approved state. The join request derives its pending
    // form from a copy, see MaterializeRelayConfigMembership.
    n.Status = "active";
    n.JoinFeeUnits = "0";
    n.JoinFeeStatus = "operator_bootstrap_waived";
    n.ChallengeStatus = "verified";
    n.ApprovedVoteID = "operator_bootstrap:" + reason;
    n.Source = "operator_bootstrap";
    n.Reason = reason;
    n.CreatedAt = n.UpdatedAt = in.Now;
    n.ApprovedAt = in.Now;
    records.push_back(std::move(n));
  }
  // Reached when the list had entries but none gave a URL, which is a different message from a
  // list that is absent or empty.
  if (records.empty())
    return std::unexpected(membershipError("active network config contains no valid Relay URLs"));
  return records;
}

// Checks everything first, then handles the planned relays one at a time by what the registry
// holds: absent means join and approve, pending from an earlier bootstrap means approve only,
// active means report, any other status ends the run. An error in the loop does not undo relays
// handled before it; a repeated run finds those active and goes on from there.
platform::Result<RelayConfigMembershipResult> MaterializeRelayConfigMembership(
    const platform::Context& ctx, frame::App* app, const RelayConfigMembershipOptions& o) {
  if (!app) return platform::fail(platform::ErrorCode::InvalidArgument, "app is required");
  // Checked before the store or the configuration is touched. A dry run doesn't need the variable,
  // and any value but "1" counts as not confirmed.
  if (!o.DryRun && frame::lookupEnv(std::string(kRelayMembershipConfirmEnv)).value_or("") != "1") {
    return platform::fail(platform::ErrorCode::InvalidArgument,
                          fmt::format("{}=1 is required for write mode", kRelayMembershipConfirmEnv));
  }
  auto store = registry::networkRegistryStore(*app);
  if (!store)
    return platform::fail(platform::ErrorCode::Unavailable,
                          std::string(registry::kErrNetworkRegistryUnavailable));
  const Json active = chain::activeNetworkConfig(*app, ctx);
  if (!chain::relayRecordOK(frame::member(active, "ok")))
    return platform::fail(platform::ErrorCode::Unavailable, "active network config is unavailable");
  const Json config = relayBootstrapConfig(*app, ctx, active);
  RelayIdentityInputs in;
  in.AdvertisedKey = node::peerPingSettings(*app, ctx).publicKey;
  in.OwnBaseURL = frame::configuredRelayBaseURL();
  in.Now = frame::unixNow();
  // The whole plan is made before the first write, so a bad key or owner leaves the registry as it
  // was.
  auto records = relayConfigMembershipRecords(config, in, o);
  if (!records) return std::unexpected(std::move(records.error()));

  RelayConfigMembershipResult result;
  result.Status = o.DryRun ? "dry_run" : "materialized";
  result.DryRun = o.DryRun;
  result.ConfigEpoch = frame::relayInt(frame::member(config, "config_epoch"));
  result.ConfigHash = frame::relayString(frame::member(config, "config_hash"));
  if (o.DryRun) result.ConfirmGuard = std::string(kRelayMembershipConfirmEnv) + "=1";

  for (const auto& planned : *records) {
    auto stored = store->GetNode(ctx, planned.NodeID);
    RelayConfigMembershipItem item;
    if (!stored) {
      // Only "not found" means that the relay is new. Taking another store error for absence would
      // append a second join request for a node that may exist.
      if (!registry::isRegistryError(stored.error(), registry::kErrNetworkNodeNotFound))
        return std::unexpected(std::move(stored.error()));
      result.Idempotent = false;
      // A repeated URL is listed as planned each time in a dry run, because nothing is stored in
      // between; in a write run the second one finds the first already active.
      if (o.DryRun) {
        result.Items.push_back({planned, "planned", "", ""});
        continue;
      }
      NetworkNodeRecord joining = planned;
      // The join request must show the node as it is before approval, so the copy is set to
      // pending and loses its approval time. The planned record itself stays active for the
      // approval step.
      joining.Status = "approval_pending";
      joining.ApprovedAt.reset();
      auto join =
          registry::appendNetworkRegistryEntry(*app, ctx, "NODE_JOIN_REQUEST",
                                               Json::obj({{"node", registry::nodeRecordJSON(joining)},
                                                          {"source", "operator_bootstrap"},
                                                          {"reason", planned.Reason},
                                                          {"join_fee_status", "operator_bootstrap_waived"}}),
                                               planned.CreatedAt, planned.OwnerWalletID);
      if (!join) return std::unexpected(std::move(join.error()).wrap("append NODE_JOIN_REQUEST"));
      auto approval = approveMaterializedRelay(*app, ctx, *store, join->EntryHash, planned.Reason, planned);
      if (!approval) return std::unexpected(std::move(approval.error()));
      // Read back so that the report shows what the registry holds, including the approval's hash,
      // and not what was planned.
      auto reread = store->GetNode(ctx, planned.NodeID);
      if (!reread) return std::unexpected(std::move(reread.error()));
      result.Items.push_back({*reread, "materialized", join->EntryHash, approval->EntryHash});
      continue;
    }
    // Both conditions are needed: a pending node whose fee status is not the bootstrap waiver came
    // by another way, and it must not be approved here. It falls through to the conflict below.
    if (stored->Status == "approval_pending" && stored->JoinFeeStatus == "operator_bootstrap_waived") {
      result.Idempotent = false;
      if (o.DryRun) {
        result.Items.push_back({*stored, "approval_pending", "", ""});
        continue;
      }
      // No new join request is appended. The hash stored with the pending node serves as the join
      // entry, and the planned record, with its active status, replaces the pending one.
      auto approval =
          approveMaterializedRelay(*app, ctx, *store, stored->SystemEntryHash, planned.Reason, planned);
      if (!approval) return std::unexpected(std::move(approval.error()));
      auto reread = store->GetNode(ctx, planned.NodeID);
      if (!reread) return std::unexpected(std::move(reread.error()));
      result.Items.push_back({*reread, "materialized", "", approval->EntryHash});
      continue;
    }
    // Only an active relay is done; any other status is reported, never
    // counted as materialized.
    if (stored->Status != "active") {
      return platform::fail(
          platform::ErrorCode::Conflict,
          fmt::format("relay node {} already exists with status {}; nothing was written for it",
                      planned.NodeID, chain::quoteText(stored->Status)));
    }
    // Idempotent is left untouched here, so a run in which all relays end at this line reports
    // that nothing had to change.
    result.Items.push_back({*stored, "already_materialized", "", ""});
  }
  return result;
}

// Runs the command and writes one JSON object for success or failure. The status is 2 for bad
// arguments or an unreadable key file, 1 for a failure in configuration, start or bootstrap, and 0
// when the result was written.
int runRelayConfigMembershipBootstrapCLI(const std::vector<std::string>& args, std::ostream& out) {
  RelayConfigMembershipOptions o;
  FlagSet flags("relay-config-membership", nullptr);
  flags.Text("env", &o.EnvPath, "optional Relay env file");
  flags.Text("owner-wallet-id", &o.OwnerWalletID, "owner wallet_id");
  flags.Text("node-wallet-id", &o.NodeWalletID, "wallet_id matching the Relay lifecycle signing key");
  flags.Text("sign-pubkey-file", &o.SignPubkeyFile, "ML-DSA-65 public key file");
  flags.Text("reason", &o.Reason, "operator bootstrap reason");
  flags.Switch("dry-run", &o.DryRun, "validate and print planned records without writing");
  auto fail = [&](const std::string& text, int status) {
    writeCLIJSON(out, Json::obj({{"ok", false}, {"error", text}}));
    return status;
  };
  if (auto st = flags.Parse(args); !st) return fail(st.error().message(), 2);
  // The file is the only way to give a key on the command line. Without it the key stays empty and
  // the one this node advertises is used.
  if (const std::string path(frame::trimSpace(o.SignPubkeyFile)); !path.empty()) {
    auto text = frame::readFileText(path);
    if (!text) return fail("read signing public key: " + text.error().message(), 2);
    o.SignPubkey = std::string(frame::trimSpace(*text));
  }
  auto cfg = frame::LoadConfig(std::string(frame::trimSpace(o.EnvPath)));
  if (!cfg) return fail(cfg.error().message(), 1);
  // Checked before the app is built, since the registry can't be reached without a database.
  if (!cfg->DB.Configured) return fail("Relay DB config is incomplete", 1);
  // No stop is ever requested from this source: the command runs to its end, and the app only
  // needs a token to be constructed.
  std::stop_source never;
  auto app = node::NewApp(never.get_token(), std::move(*cfg));
  if (!app) return fail(app.error().message(), 1);
  // Closes the app on every return below. It is declared after app and so destroyed before it,
  // which keeps the reference valid during Close.
  struct Closer {
    frame::App& app;
    ~Closer() { app.Close(); }
  } closer{**app};
  auto result = MaterializeRelayConfigMembership(platform::Context(), app->get(), o);
  if (!result) return fail(result.error().message(), 1);
  writeCLIJSON(out, Json::obj({{"ok", true}, {"result", result->toJSON()}}));
  return 0;
}

}  // namespace meshd::tools
