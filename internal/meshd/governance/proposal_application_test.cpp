// The appliers of passed proposals over a real registry and chain: one table
// of cases (node removal, node and service approval, blocklist actions, each
// with its refusals) with the rows and entries each leaves, the blocklist
// applied once per vote, and the rules of actions and error codes.
#include "meshd/governance/apply/proposal_application.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/governance/governance.h"
#include "meshd/governance/state.h"

namespace meshd::governance {
namespace {

using frame::test_support::dbTestContext;
using frame::test_support::rowsText;

// Both fields matter to the appliers: OnlyAPassedYesIsApplied shows that a "passed" status with
// another outcome is not applied.
GovernanceTallyResult passed() {
  GovernanceTallyResult r;
  r.Status = "passed";
  r.Outcome = "YES_PASSED";
  return r;
}

// The default id is shared on purpose. Two votes built without an id count as the same vote
// applied again, while a test that needs a separate vote has to pass its own id, such as "vote-9".
GovernanceVote voteOf(const std::string& type, Json proposal, const std::string& id = "vote-1") {
  GovernanceVote v;
  v.VoteID = id;
  v.ProposalType = type;
  v.Proposal = std::move(proposal);
  return v;
}

// Connects an app and seeds registry rows before each test. Applied votes change those rows and
// append chain entries, so calls within one test see what earlier calls left behind.
class ProposalApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("RELAY_PUBLIC_URL", "https://relay-p.example/");
    frame::test_support::connect(app_, "governance_proposal_application");
    app_.governance = newState(app_);
    // Each row stands for one state the appliers branch on. n-offline may be removed and n-active
    // may not; n-removed already carries a hash; n-ready has no approving vote while n-other is
    // bound to vote-0; the unverified node and service still have a pending challenge. Hashes such
    // as 'h-rm' are plain markers: when an applier appends nothing, the marker comes back as the
    // certificate, which shows that the stored value was used.
    exec(
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
        "base_url,"
        " status, challenge_status, approved_vote_id, system_entry_hash) VALUES"
        " ('n-offline', 'storage', 'o', 'w', 'k', 'https://a.example', 'offline', 'verified', NULL, 'h-0'),"
        " ('n-active', 'storage', 'o', 'w', 'k', 'https://b.example', 'active', 'verified', NULL, 'h-0'),"
        " ('n-removed', 'storage', 'o', 'w', 'k', 'https://c.example', 'removed', 'verified', NULL, 'h-rm'),"
        " ('n-ready', 'storage', 'o', 'w', 'k', 'https://d.example', 'approval_pending', 'verified', NULL, "
        "NULL),"
        " ('n-other', 'storage', 'o', 'w', 'k', 'https://e.example', 'syncing', 'verified', 'vote-0', "
        "'h-other'),"
        " ('n-unverified', 'storage', 'o', 'w', 'k', 'https://f.example', 'pending', 'pending', NULL, NULL);"
        "INSERT INTO network_services (service_id, owner_wallet_id, service_wallet_id, service_type, "
        "base_url,"
        " sign_pubkey, status, challenge_status) VALUES"
        " ('s-ready', 'o', 'w', 'dns', 'https://s.example', 'k', 'approval_pending', 'verified'),"
        " ('s-unverified', 'o', 'w', 'dns', 'https://t.example', 'k', 'pending', 'pending')");
  }
  void exec(const std::string& sql) { frame::test_support::execSQL(app_, sql); }
  std::string q(const std::string& sql) { return rowsText(*app_.hotPool(), sql); }
  // The time is fixed, so two calls with the same vote and result differ only in what the database
  // holds by then.
  GovernanceApplicationOutcome apply(const GovernanceVote& v, const GovernanceTallyResult& r = passed()) {
    return applyPassedGovernanceProposal(app_, dbTestContext(), 1900000000, "", v, r);
  }
  // The count is returned as text, so tests compare it with "1" and not with the number 1.
  std::string entries(const std::string& type) {
    return q("SELECT count(*) FROM system_chain_entries WHERE entry_type = '" + type + "'");
  }
  // Meant for a type that has a single entry at that moment: the query has neither an order nor a
  // limit, so it does not pick one entry out of several.
  std::string entryHash(const std::string& type) {
    return q("SELECT entry_hash FROM system_chain_entries WHERE entry_type = '" + type + "'");
  }

  // Declared before app_, so the app is destroyed first and the guard outlives it.
  frame::test_support::EnvGuard env_;
  frame::App app_;
};

// The cases run in order on one database and lean on each other. The removed-node case expects a
// count of 1 because the first case appended that entry; the repeated approval of n-ready needs
// the approval just before it; the first quarantine reads the tombstone table without a filter, so
// it must come before the other blocklist cases that write rows. Moving, adding or dropping a case
// can change the answers expected further down.
TEST_F(ProposalApplication, EachApplierWithItsOutcomes) {
  // The initializers are positional, so a new field must be added to the cases in the same place.
  // A refusal has an empty certificate and mostly an empty check. A node_id of 7.5 is expected to
  // count as no id at all, and the removal without a reason is expected to fail although its node
  // could be removed.
  struct Case {
    const char* name;
    GovernanceVote vote;
    std::string status, code;
    // The certificate: "" none, "entry:<type>" the appended entry of that type, else the text itself.
    std::string certificate;
    // A query and its answer after the application.
    std::string check, answer;
  } cases[] = {
      {"removal of an offline node",
       voteOf("node_remove", Json::obj({{"node_id", "n-offline"}, {"reason", "gone"}})), "applied", "",
       "entry:NODE_STATUS_CHANGED", "SELECT status FROM network_nodes WHERE node_id = 'n-offline'",
       "removed"},
      {"removal of a removed node writes nothing",
       voteOf("node_remove", Json::obj({{"node_id", "n-removed"}, {"reason", "gone"}})), "applied", "",
       "h-rm", "SELECT count(*) FROM system_chain_entries WHERE entry_type = 'NODE_STATUS_CHANGED'", "1"},
      {"removal of an active node",
       voteOf("node_remove", Json::obj({{"node_id", "n-active"}, {"reason", "x"}})), "failed",
       "REGISTRY_NODE_NOT_OFFLINE", "", "SELECT status FROM network_nodes WHERE node_id = 'n-active'",
       "active"},
      {"removal without a reason", voteOf("node_remove", Json::obj({{"node_id", "n-offline"}})), "failed",
       "REGISTRY_NODE_REMOVE_PROPOSAL_INVALID", "", "", ""},
      {"removal of an unknown node",
       voteOf("node_remove", Json::obj({{"node_id", "n-none"}, {"reason", "x"}})), "failed",
       "REGISTRY_NODE_NOT_FOUND", "", "", ""},
      {"approval of a verified node", voteOf("node_approve", Json::obj({{"node_id", "n-ready"}})), "applied",
       "", "entry:NODE_APPROVED",
       "SELECT status, approved_vote_id, approved_at IS NOT NULL FROM network_nodes WHERE node_id = "
       "'n-ready'",
       "syncing|vote-1|t"},
      {"approval again by the same vote appends nothing",
       voteOf("node_approve", Json::obj({{"node_id", "n-ready"}})), "applied", "", "entry:NODE_APPROVED",
       "SELECT count(*) FROM system_chain_entries WHERE entry_type = 'NODE_APPROVED'", "1"},
      {"approval of a node another vote approved",
       voteOf("node_approve", Json::obj({{"node_id", "n-other"}})), "not_applicable", "", "h-other", "", ""},
      {"approval of an unverified node", voteOf("node_approve", Json::obj({{"node_id", "n-unverified"}})),
       "failed", "REGISTRY_CHALLENGE_NOT_VERIFIED", "", "", ""},
      {"approval without a node id", voteOf("node_approve", Json::obj({{"node_id", 7.5}})), "failed",
       "REGISTRY_NODE_ID_REQUIRED", "", "", ""},
      {"approval of a verified service", voteOf("service_approve", Json::obj({{"service_id", "s-ready"}})),
       "applied", "", "entry:SERVICE_APPROVED",
       "SELECT approved_vote_id, system_entry_hash = (SELECT entry_hash FROM system_chain_entries WHERE "
       "entry_type ="
       " 'SERVICE_APPROVED') FROM network_services WHERE service_id = 's-ready'",
       "vote-1|t"},
      {"approval of an unverified service",
       voteOf("service_approve", Json::obj({{"service_id", "s-unverified"}})), "failed",
       "REGISTRY_CHALLENGE_NOT_VERIFIED", "", "", ""},
      {"approval of an unknown service", voteOf("service_approve", Json::obj({{"service_id", "s-none"}})),
       "failed", "REGISTRY_SERVICE_NOT_FOUND", "", "", ""},
      {"approval without a service id", voteOf("service_approve", Json::object()), "failed",
       "REGISTRY_SERVICE_ID_REQUIRED", "", "", ""},
      {"a quarantine of a block named by block_id",
       voteOf("block_delete_or_blocklist", Json::obj({{"action", "quarantine-add"}, {"block_id", "blk-1"}})),
       "applied", "", "entry:QUARANTINE_ADD",
       "SELECT target_type, target_id, action, reason_code, status, delete_payload, block_future_interaction,"
       " vote_id, system_entry_hash <> '' FROM network_blocklist_tombstones",
       "block|blk-1|QUARANTINE|governance|active|f|t|vote-1|t"},
      {"a delete tombstone with its own id",
       voteOf("block_delete_or_blocklist",
              Json::obj({{"action", " Delete Tombstone "},
                         {"target_type", "WALLET"},
                         {"target_id", "w-9"},
                         {"reason_code", "abuse"},
                         {"tombstone_id", "tomb-own"}}),
              "vote-2"),
       "applied", "", "entry:DELETE_TOMBSTONE",
       "SELECT target_type, action, reason_code, delete_payload, block_future_interaction FROM"
       " network_blocklist_tombstones WHERE tombstone_id = 'tomb-own'",
       "wallet|DELETE_TOMBSTONE|abuse|t|t"},
      {"an attestation",
       voteOf("block_delete_or_blocklist", Json::obj({{"action", "attest"}, {"target_id", "blk-2"}}),
              "vote-3"),
       "applied", "", "entry:DELETE_ATTESTATION",
       "SELECT delete_payload, block_future_interaction FROM network_blocklist_tombstones WHERE vote_id = "
       "'vote-3'",
       "f|f"},
      {"an unknown action",
       voteOf("block_delete_or_blocklist", Json::obj({{"action", "ban"}, {"target_id", "x"}})), "failed",
       "REGISTRY_BLOCKLIST_ACTION_INVALID", "", "", ""},
      {"a blocklist without a target",
       voteOf("block_delete_or_blocklist", Json::obj({{"action", "blocklist"}})), "failed",
       "REGISTRY_BLOCKLIST_TARGET_REQUIRED", "", "", ""},
      {"a token mint", voteOf("token_mint", Json::obj({{"amount_units", "5"}})), "unsupported",
       "GOVERNANCE_APPLICATION_UNSUPPORTED", "", "", ""},
      {"a settings update here", voteOf("settings_update", Json::object()), "failed",
       "GOVERNANCE_ATOMIC_APPLICATION_REQUIRED", "", "", ""},
  };
  // The trace puts the case name into a failure message; without it a failed comparison would not
  // tell which row of the table it belongs to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = apply(c.vote);
    EXPECT_EQ(out.Status, c.status);
    EXPECT_EQ(out.ErrorCode, c.code);
    // An entry's hash exists only once the entry is appended, so the marker is resolved after the
    // call. "entry:NODE_APPROVED" loses its first 6 characters and the hash is looked up for
    // "NODE_APPROVED"; "h-rm" has no such prefix and is compared as it stands. For the repeated
    // approval this proves that the certificate is still that of the first entry.
    std::string cert =
        c.certificate.rfind("entry:", 0) == 0 ? entryHash(c.certificate.substr(6)) : c.certificate;
    EXPECT_EQ(out.CertificateID, cert);
    if (!c.check.empty()) {
      EXPECT_EQ(q(c.check), c.answer);
    }
  }
}

// Uses n-ready, the node a passed vote does approve in the table test, so "not_applicable" here
// can only come from the tally result and not from the state of the node.
TEST_F(ProposalApplication, OnlyAPassedYesIsApplied) {
  GovernanceVote v = voteOf("node_approve", Json::obj({{"node_id", "n-ready"}}));
  for (auto [status, outcome] :
       std::initializer_list<std::pair<const char*, const char*>>{{"rejected", "NO_REJECTED"},
                                                                  {"no_quorum", "NO_QUORUM"},
                                                                  {"tie_no_decision", "TIE"},
                                                                  {"passed", "OTHER"}}) {
    GovernanceTallyResult r;
    r.Status = status;
    r.Outcome = outcome;
    EXPECT_EQ(apply(v, r), (GovernanceApplicationOutcome{"not_applicable", "", ""})) << status;
  }
  // A refused result must leave the chain untouched too, which the returned outcome alone would
  // not show.
  EXPECT_EQ(entries("NODE_APPROVED"), "0");
}

// Walks through three situations in turn: entry and tombstone both present, the entry present with
// its tombstone gone, and a second vote on the same target. The first two must give back the first
// outcome and keep a single entry; the third must add one.
TEST_F(ProposalApplication, BlocklistIsAppliedOncePerVote) {
  GovernanceVote v =
      voteOf("block_delete_or_blocklist", Json::obj({{"action", "blocklist"}, {"target_id", "blk-7"}}));
  auto first = apply(v);
  // Stops the test on failure, since the later comparisons all rest on this first outcome.
  ASSERT_EQ(first.Status, "applied") << first.ErrorCode;
  auto again = apply(v);
  EXPECT_EQ(again, first);
  EXPECT_EQ(entries("BLOCKLIST_ADD"), "1");
  // The tombstone write was lost after the append: the retry takes the entry it finds.
  exec("DELETE FROM network_blocklist_tombstones");
  auto retried = apply(v);
  EXPECT_EQ(retried, first);
  EXPECT_EQ(entries("BLOCKLIST_ADD"), "1");
  // The rewritten tombstone must point at the entry appended by the first call, so row and chain
  // agree again after the retry.
  EXPECT_EQ(q("SELECT system_entry_hash FROM network_blocklist_tombstones"), first.CertificateID);
  // The entry's own payload has no entry hash of its own.
  EXPECT_EQ(q("SELECT payload_json -> 'tombstone' ? 'system_entry_hash' FROM system_chain_entries"
              " WHERE entry_type = 'BLOCKLIST_ADD'"),
            "f");
  // Another vote on the same target is its own application.
  auto other = apply(voteOf("block_delete_or_blocklist",
                            Json::obj({{"action", "blocklist"}, {"target_id", "blk-7"}}), "vote-9"));
  EXPECT_EQ(other.Status, "applied");
  EXPECT_NE(other.CertificateID, first.CertificateID);
  EXPECT_EQ(entries("BLOCKLIST_ADD"), "2");
}

// Covers the mappings as plain functions, with no database, so a wrong name shows up here apart
// from any registry state.
TEST(ProposalApplicationRules, ActionsAndErrorCodes) {
  // Outer spaces, letter case, hyphens and inner spaces do not matter: " Delete Tombstone " and
  // "delete" both give DELETE_TOMBSTONE. Empty text means the action is unknown, which the table
  // test sees as REGISTRY_BLOCKLIST_ACTION_INVALID for "ban". The normalized action is not always
  // the entry type: "quarantine-add" gives QUARANTINE, while the entry it leads to is
  // QUARANTINE_ADD.
  const std::pair<const char*, const char*> actions[] = {{"quarantine-add", "QUARANTINE"},
                                                         {" Delete Tombstone ", "DELETE_TOMBSTONE"},
                                                         {"attest", "DELETE_ATTESTATION"},
                                                         {"blocklist", "BLOCKLIST_ADD"},
                                                         {"delete", "DELETE_TOMBSTONE"},
                                                         {"ban", ""},
                                                         {"", ""}};
  for (auto [in, out] : actions) EXPECT_EQ(normalizeBlocklistAction(in), out) << in;

  // Codes are found by the error's text, so rewording a registry message without changing the
  // mapping would turn its code into the general GOVERNANCE_APPLICATION_FAILED. Outer spaces are
  // ignored, as " conflict " shows, and unlisted or empty text gets the general code.
  const std::pair<std::string, std::string> errors[] = {
      {"network registry store unavailable", "REGISTRY_STORE_UNAVAILABLE"},
      {"network node not found", "REGISTRY_NODE_NOT_FOUND"},
      {"network service not found", "REGISTRY_SERVICE_NOT_FOUND"},
      {"registry challenge is not verified", "REGISTRY_CHALLENGE_NOT_VERIFIED"},
      {" conflict ", "CONFLICT"},
      {"status changed concurrently", "GOVERNANCE_APPLICATION_FAILED"},
      {"", "GOVERNANCE_APPLICATION_FAILED"},
  };
  for (const auto& [text, code] : errors) {
    platform::Error err(text);
    EXPECT_EQ(applicationErrorFromRegistryError(&err), (GovernanceApplicationOutcome{"failed", code, ""}))
        << text;
  }
  // Wrapped in context, the registry error is still recognised.
  const platform::Error wrapped = platform::Error("network node not found").wrap("read");
  EXPECT_EQ(applicationErrorFromRegistryError(&wrapped).ErrorCode, "REGISTRY_NODE_NOT_FOUND");
  // A null pointer stands for "no error", so the outcome is a success and not a failure.
  EXPECT_EQ(applicationErrorFromRegistryError(nullptr).Status, "applied");
}

// The app is never connected to a database. The proposals carry the fields their appliers ask for,
// so the failure comes from the absent store and not from the content of a proposal.
TEST(ProposalApplicationRules, WithoutADatabaseEveryApplierHasNoStore) {
  frame::App app;
  app.governance = newState(app);
  const GovernanceVote votes[] = {
      voteOf("node_remove", Json::obj({{"node_id", "n"}, {"reason", "r"}})),
      voteOf("node_approve", Json::obj({{"node_id", "n"}})),
      voteOf("service_approve", Json::obj({{"service_id", "s"}})),
      voteOf("block_delete_or_blocklist", Json::obj({{"action", "blocklist"}, {"target_id", "b"}})),
  };
  for (const auto& v : votes) {
    auto out = applyPassedGovernanceProposal(app, platform::Context(), 1900000000, "", v, passed());
    EXPECT_EQ(out, (GovernanceApplicationOutcome{"failed", "REGISTRY_STORE_UNAVAILABLE", ""}))
        << v.ProposalType;
  }
}

// The arguments are the approving vote on the row, the row's entry hash and the vote being
// applied; the bool tells whether the row already settles the matter. Vote and hash must both be
// there, and a hash of " " counts as absent. With " v " on the row, vote "v" gets "applied" with
// the stored hash, since spaces are trimmed; with "w" on the row it gets "not_applicable" with
// that same hash, as n-other does in the table test.
TEST(ProposalApplicationRules, CompletedApproval) {
  EXPECT_FALSE(completedRegistryApproval("", "h", "v").second);
  EXPECT_FALSE(completedRegistryApproval("v", " ", "v").second);
  EXPECT_EQ(completedRegistryApproval(" v ", "h", "v"),
            (std::pair{GovernanceApplicationOutcome{"applied", "", "h"}, true}));
  EXPECT_EQ(completedRegistryApproval("w", "h", "v"),
            (std::pair{GovernanceApplicationOutcome{"not_applicable", "", "h"}, true}));
}

}  // namespace
}  // namespace meshd::governance
