// Building votes and casts from payloads, the proposal normal forms and the
// deposit rule: each as a table of payloads and the answer they get.
#include "meshd/governance/votes.h"

#include <gtest/gtest.h>

#include <string>

#include "meshd/governance/commitments.h"
#include "meshd/governance/proposals.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::governance {
namespace {

// The check is an EXPECT because an ASSERT needs a function that returns void. Bad text thus marks
// the test as failed and goes on with a null value.
Json parse(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// If encoding fails, the fallback text turns up in the comparison as a plain mismatch, so no
// missing value is ever read.
std::string jsonText(const Json& v) {
  return platform::json::dump(v).value_or("<unencodable>");
}

// A valid token_mint opening; `extra` members replace or add to it.
Json votePayload(std::string_view extra = "{}") {
  // The base payload passes every check as it stands, so a row's outcome depends on what its extra
  // members change.
  Json p = parse(
      R"({"proposal_type":"token_mint","title":"t","proposer_wallet_id":"PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP",)"
      R"("deposit_units":"0","duration_days":3})");
  Json more = parse(extra);
  // Members are replaced at the top level only: a "proposal" in extra takes the place of the whole
  // proposal and is not merged into it.
  for (const auto& [k, v] : more.as_object()) p[k] = v;
  return p;
}

// The mode is left out and the delay is positive, so the builder has to derive at_time. The fee is
// a JSON number, which the normal form turns into text.
const char* kSettingsProposal =
    R"({"proposal_type":"settings_update","proposal":{"reason":"r","effective_delay_seconds":60,)"
    R"("settings":{"fees":{"relay_join_fee":10}}}})";

// Every row starts its vote at 1000000. With the base duration of three days the end is 1000000 +
// 3 * 86400 = 1259200, which is where the two effective times around the vote end come from.
// Changing the start or the base duration moves that boundary.
TEST(GovernanceVotes, BuildingAndChecks) {
  struct Case {
    const char* name;
    std::string extra;
    std::string error;  // empty: accepted
    // When empty, the resulting mode is not compared; the rows about duration and deposit leave it
    // so.
    std::string mode = "";
  } cases[] = {
      {"three days", R"({"duration_days":3})", ""},
      {"ten days", R"({"duration_days":10})", ""},
      {"two days", R"({"duration_days":2})", "duration_days must be between 3 and 10"},
      {"eleven days", R"({"duration_days":11})", "duration_days must be between 3 and 10"},
      {"days as text", R"({"duration_days":"5"})", ""},
      {"days as 5.0", R"({"duration_days":5.0})", "duration_days must be between 3 and 10"},
      {"days as text 5.0", R"({"duration_days":"5.0"})", "duration_days must be between 3 and 10"},
      {"zero deposit", R"({"deposit_units":"0"})", ""},
      {"no deposit", R"({"deposit_units":""})", "deposit_units must be a non-negative integer string"},
      {"negative deposit", R"({"deposit_units":"-1"})",
       "deposit_units must be a non-negative integer string"},
      {"decimal deposit", R"({"deposit_units":"1.5"})",
       "deposit_units must be a non-negative integer string"},
      {"31-byte wallet", R"({"proposer_wallet_id":"PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP"})",
       "proposer_wallet_id must be 32 ASCII bytes"},
      {"wallet with a space", R"({"proposer_wallet_id":"PPPPPPPPPPPPPPP PPPPPPPPPPPPPPPP"})",
       "proposer_wallet_id must be 32 ASCII bytes"},
      {"unknown type", R"({"proposal_type":"Token_mint"})", "unsupported proposal_type \"Token_mint\""},
      {"no title", R"({"title":"  "})", "title is required"},
      {"delay makes at_time", kSettingsProposal, "", "at_time"},
      {"immediate wins over the delay",
       R"({"proposal_type":"settings_update","activation_mode":"immediate",)"
       R"("proposal":{"reason":"r","effective_delay_seconds":60,)"
       R"("settings":{"fees":{"relay_join_fee":10}}}})",
       "", "immediate"},
      {"at_time without a delay",
       R"({"proposal_type":"settings_update","activation_mode":"at_time",)"
       R"("proposal":{"reason":"r","effective_delay_seconds":0,)"
       R"("settings":{"fees":{"relay_join_fee":10}}}})",
       "activation_mode at_time requires effective_at_unix or a positive effective_delay_seconds"},
      {"at_time at the vote end", R"({"activation_mode":"at_time","effective_at_unix":1259200})", "",
       "at_time"},
      {"at_time before the vote end", R"({"activation_mode":"at_time","effective_at_unix":1259199})",
       "effective_at_unix must not be before vote end"},
      {"effective time as text is ignored", R"({"effective_at_unix":"1259200"})", "", "immediate"},
      {"effective time with immediate", R"({"effective_at_unix":1259200})",
       "effective_at_unix is only valid with activation_mode at_time"},
      {"unknown mode", R"({"activation_mode":"later"})", "unsupported activation_mode \"later\""},
      {"proposal as a list", R"({"proposal":[1]})", "", "immediate"},
      {"settings proposal as text", R"({"proposal_type":"settings_update","proposal":"x"})",
       "settings_update reason must contain between 1 and 10000 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = GovernanceVoteFromPayload(votePayload(c.extra), 1000000);
    // Accepted and refused rows part here; a refused row has no vote to inspect, so the loop moves
    // on.
    if (!c.error.empty()) {
      // An ASSERT is needed because the next line reads the error, which a successful result does
      // not have. It leaves the whole test, so the rows after a failing one do not run.
      ASSERT_FALSE(v);
      // The whole message is compared, so rewording a message in the validators or normalizers
      // breaks these rows.
      EXPECT_EQ(v.error().message(), c.error);
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(v) << v.error().message();
    if (!c.mode.empty()) {
      EXPECT_EQ(v->ActivationMode, c.mode);
    }
    // The duration is taken from the built vote, so the row with "5" as text expects 1000000 +
    // 432000 = 1432000.
    EXPECT_EQ(v->VoteEndUnix, 1000000 + v->DurationDays * 86400);
    // No row supplies a vote_id, so each id is derived: the five characters of "vote-" plus 24
    // characters of the hash make 29.
    EXPECT_EQ(v->VoteID.size(), 29u);
  }

  // The description is not part of the id; the start second is.
  auto a = GovernanceVoteFromPayload(votePayload(R"({"description":"one"})"), 5000);
  auto b = GovernanceVoteFromPayload(votePayload(R"({"description":"two"})"), 5000);
  auto later = GovernanceVoteFromPayload(votePayload(), 5001);
  // All three results are read below, so each must hold a vote before the ids are compared.
  ASSERT_TRUE(a && b && later);
  EXPECT_EQ(a->VoteID, b->VoteID);
  // This payload also lacks a description, but the check above shows that descriptions do not
  // count, which leaves the start second as the cause of the new id.
  EXPECT_NE(a->VoteID, later->VoteID);
  // Spaces around text members are trimmed, and an id that the payload brings is kept as it is,
  // with no prefix and no hash.
  auto spaced =
      GovernanceVoteFromPayload(votePayload(R"({"deposit_units":" 10 ","vote_id":" given "})"), 5000);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->DepositUnits, "10");
  EXPECT_EQ(spaced->VoteID, "given");
}

// The accepted cast mixes letter case and adds spaces on purpose, to show that folding and
// trimming happen before the group and option are checked.
TEST(GovernanceVotes, Casts) {
  auto cast = GovernanceVoteCastFromPayload(
      parse(R"({"vote_id":"v","voter_id":"w","group":" Relay ","option":"yes","power_units":"3"})"), 77);
  ASSERT_TRUE(cast);
  EXPECT_EQ(cast->Group, "relay");
  EXPECT_EQ(cast->Option, "YES");
  EXPECT_EQ(cast->CreatedAtUnix, 77);
  // The exact text fixes the key order, the starting signature status, and the absence of
  // verification_status while it is empty.
  EXPECT_EQ(jsonText(cast->toJSON()),
            R"({"created_at_unix":77,"group":"relay","option":"YES","power_units":"3",)"
            R"("signature_status":"verification_pending","vote_id":"v","voter_id":"w"})");
  // Each row breaks a single field and keeps the others valid, so the expected message does not
  // depend on the order of the checks.
  struct Case {
    const char* payload;
    const char* error;
  } cases[] = {
      {R"({"voter_id":"w","group":"relay","option":"YES","power_units":"3"})", "vote_id is required"},
      {R"({"vote_id":"v","group":"relay","option":"YES","power_units":"3"})", "voter_id is required"},
      {R"({"vote_id":"v","voter_id":"w","group":"miner","option":"YES","power_units":"3"})",
       "unsupported group \"miner\""},
      {R"({"vote_id":"v","voter_id":"w","group":"relay","option":"MAYBE","power_units":"3"})",
       "unsupported option \"MAYBE\""},
      {R"({"vote_id":"v","voter_id":"w","group":"relay","option":"YES","power_units":"0"})",
       "power_units must be a positive integer string"},
  };
  for (const auto& c : cases) {
    // The creation time of 1 is above zero, so the system clock is not consulted.
    auto r = GovernanceVoteCastFromPayload(parse(c.payload), 1);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Feeds proposals straight to the normalizers, without a vote around them. The delay limit is
// tested on both sides: 31536000 seconds, which is 365 days, passes and one second more fails. A
// delay sent as text or with a fraction is refused, not converted.
TEST(GovernanceProposals, NormalForms) {
  // The weight rows test two separate rules. Four times 250000 makes 1000000 and passes, while
  // 249999 in one group makes 999999 and fails. A wallet weight of 1000000 alone has the right
  // total but is still refused, because every group must be named.
  struct Case {
    const char* name;
    const char* proposal;
    std::string error;  // empty: accepted
  } cases[] = {
      {"largest delay",
       R"({"reason":"r","effective_delay_seconds":31536000,"settings":{"fees":{"relay_join_fee":"1"}}})", ""},
      {"delay too long",
       R"({"reason":"r","effective_delay_seconds":31536001,"settings":{"fees":{"relay_join_fee":"1"}}})",
       "effective_delay_seconds must be an integer between 0 and 31536000"},
      {"delay as text",
       R"({"reason":"r","effective_delay_seconds":"60","settings":{"fees":{"relay_join_fee":"1"}}})",
       "effective_delay_seconds must be an integer between 0 and 31536000"},
      {"delay 60.5",
       R"({"reason":"r","effective_delay_seconds":60.5,"settings":{"fees":{"relay_join_fee":"1"}}})",
       "effective_delay_seconds must be an integer between 0 and 31536000"},
      {"reason of spaces",
       R"({"reason":"  ","effective_delay_seconds":0,"settings":{"fees":{"relay_join_fee":"1"}}})",
       "settings_update reason must contain between 1 and 10000 characters"},
      {"empty settings", R"({"reason":"r","effective_delay_seconds":0,"settings":{}})",
       "settings_update settings must be a non-empty object"},
      {"empty fees", R"({"reason":"r","effective_delay_seconds":0,"settings":{"fees":{}}})",
       "settings.fees must be a non-empty object"},
      {"empty uptime decay",
       R"({"reason":"r","effective_delay_seconds":0,"settings":{"governance":{"uptime_decay":{}}}})",
       "settings.governance.uptime_decay.half_life_days must be an integer between 1 and 3650"},
      {"weights of a quarter",
       R"({"reason":"r","effective_delay_seconds":0,"settings":{"governance":{"group_weights_ppm":)"
       R"({"relay":250000,"storage":250000,"wallet":250000,"service":250000}}}})",
       ""},
      {"weights short of the whole",
       R"({"reason":"r","effective_delay_seconds":0,"settings":{"governance":{)"
       R"("group_weights_ppm":{"relay":249999,"storage":250000,"wallet":250000,)"
       R"("service":250000}}}})",
       "settings.governance.group_weights_ppm values must total 1000000"},
      {"weights missing groups",
       R"({"reason":"r","effective_delay_seconds":0,"settings":{"governance":{)"
       R"("group_weights_ppm":{"wallet":1000000}}}})",
       "settings.governance.group_weights_ppm requires keys: relay, service, storage"},
      {"quorum of zero",
       R"({"reason":"r","effective_delay_seconds":0,"settings":{"governance":{"quorum_ppm":{"relay":0}}}})",
       "settings.governance.quorum_ppm.relay must be an integer PPM between 1 and 1000000"},
      {"unknown threshold key",
       R"({"reason":"r","effective_delay_seconds":0,"settings":{"governance":{)"
       R"("thresholds_ppm":{"coffee":5}}}})",
       "unsupported settings.governance.thresholds_ppm key \"coffee\""},
      {"fee of 79 digits",
       R"({"reason":"r","effective_delay_seconds":0,"settings":{"fees":{"relay_join_fee":)"
       R"("1234567890123456789012345678901234567890123456789012345678901234567890123456789"}}})",
       "settings.fees.relay_join_fee must be a non-negative integer amount_units string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalizeSettingsUpdateProposal(parse(c.proposal));
    // An empty error means accepted, so each row is judged on one side only: success, or failure
    // with exactly this message.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A fee given as the number 10 comes out as the text "10", while the delay stays a number. Since
  // vote ids are hashed over the normal form, a fee sent as a number and one sent as text lead to
  // the same hashed value.
  auto fee = normalizeSettingsUpdateProposal(
      parse(R"({"reason":"r","effective_delay_seconds":0,"settings":{"fees":{"relay_join_fee":10}}})"));
  ASSERT_TRUE(fee);
  EXPECT_EQ(jsonText(*fee),
            R"({"effective_delay_seconds":0,"reason":"r","settings":{"fees":{"relay_join_fee":"10"}}})");

  // An unknown key is refused, not dropped, so the sender learns that "force" has no effect.
  auto extra = normalizeNodeRemoveProposal(parse(R"({"node_id":"n","reason":"r","force":true})"));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(), "unsupported proposal key \"force\"");
  // The id of 129 characters is one above the limit of 128.
  auto longID = normalizeNodeRemoveProposal(Json::obj({{"node_id", std::string(129, 'n')}, {"reason", "r"}}));
  ASSERT_FALSE(longID);
  EXPECT_EQ(longID.error().message(), "node_remove node_id must contain between 1 and 128 characters");
}

// A deposit is the type's base amount plus the day price for each day by which the vote is shorter
// than ten. The settings give one base as text and the other as a number, and both are accepted.
TEST(GovernanceProposals, RequiredDeposit) {
  Json settings = parse(R"({"governance":{"vote_deposits":{"token_mint":"1000","node_approve":1000}},)"
                        R"("fees":{"vote_acceleration_day_price":"100"}})");
  // The longest duration adds nothing, so the base of 1000 is the whole deposit.
  EXPECT_EQ(governanceRequiredDepositUnits(settings, "token_mint", 10).value_or(""), "1000");
  // Three days are seven short of ten: 1000 + 7 * 100 = 1700.
  EXPECT_EQ(governanceRequiredDepositUnits(settings, "token_mint", 3).value_or(""), "1700");
  // The settings have no entry for node_remove; the amount comes from the node_approve entry,
  // again 1000 + 7 * 100.
  EXPECT_EQ(governanceRequiredDepositUnits(settings, "node_remove", 3).value_or(""), "1700");
  // A type without a base amount is an error and not a free vote.
  auto missing = governanceRequiredDepositUnits(settings, "settings_update", 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "active governance.vote_deposits.settings_update is invalid");

  // Type, duration and deposit are all that is set; the rest of the vote can stay at its defaults
  // for this check.
  GovernanceVote v;
  v.ProposalType = "token_mint";
  v.DurationDays = 3;
  // The same number as the required 1700, yet refused for its leading zero: the deposit has to
  // match in its plain form.
  v.DepositUnits = "01700";
  auto st = validateGovernanceDeposit(settings, v);
  ASSERT_FALSE(st);
  // Callers can tell a wrong deposit from other failures by this test, without reading the
  // message.
  EXPECT_TRUE(isGovernanceDepositMismatch(st.error()));
  EXPECT_EQ(st.error().message(),
            "governance deposit does not match active system settings: required 1700 amount_units");
  v.DepositUnits = "1700";
  EXPECT_TRUE(validateGovernanceDeposit(settings, v));
}

// The first part shows that missing defaults are filled in and that a second call changes nothing.
// The second part reuses the same vote, changing its mode, proposal and type step by step, so the
// order of the statements matters.
TEST(GovernanceCommitments, DefaultsKeysAndEffectiveTime) {
  GovernanceVote v;
  v.VoteID = "vote-c";
  v.ProposalType = "settings_update";
  v.VoteEndUnix = 500;
  ASSERT_TRUE(ensureGovernanceVoteCommitments(&v));
  // Nothing set this time, so it was copied from VoteEndUnix, which is 500.
  EXPECT_EQ(v.FinalizeDueAtUnix, 500);
  EXPECT_EQ(v.LifecycleStatus, "open");
  EXPECT_EQ(v.ActivationMode, "immediate");
  auto action = v.ActionHash, policy = v.PolicyHash;
  EXPECT_EQ(action.size(), 64u);
  // Running it again on a vote that has its commitments must leave both hashes as they were.
  ASSERT_TRUE(ensureGovernanceVoteCommitments(&v));
  EXPECT_EQ(v.ActionHash, action);
  EXPECT_EQ(v.PolicyHash, policy);

  v.ActivationMode = "at_time";
  v.Proposal = Json::obj({{"effective_delay_seconds", 3600}});
  // The delay counts from the time passed in: 1000 + 3600 = 4600.
  EXPECT_EQ(governanceEffectiveAt(1000, v), std::optional<int64_t>(4600));
  // A negative delay gives no time at all, not one in the past.
  v.Proposal = Json::obj({{"effective_delay_seconds", -1}});
  EXPECT_EQ(governanceEffectiveAt(1000, v), std::nullopt);
  v.ActivationMode = "next_epoch";
  EXPECT_EQ(governanceEffectiveAt(1000, v), std::nullopt);
  GovernanceTallyResult none;
  // The proposal still holds just the delay of -1, and the missing reason is reported first: the
  // proposal is checked before the activation time.
  auto draft = buildSettingsUpdateApplicationDraftForResult("c", 1000, "", "", "", v, none);
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().message(), "settings_update reason must contain between 1 and 10000 characters");
  v.Proposal =
      parse(R"({"reason":"r","effective_delay_seconds":0,"settings":{"fees":{"relay_join_fee":"1"}}})");
  // The proposal is now valid, so the failure moves on to the mode: next_epoch yields no
  // activation time.
  draft = buildSettingsUpdateApplicationDraftForResult("c", 1000, "", "", "", v, none);
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().message(), "settings update activation time is unavailable");
  // The mode still has no activation time, yet the error names the type, so the type is checked
  // first.
  v.ProposalType = "token_mint";
  draft = buildSettingsUpdateApplicationDraftForResult("c", 1000, "", "", "", v, none);
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().message(), "settings update application requires settings_update proposal");

  // A blank network id is replaced by a default one, and the vote id is trimmed.
  EXPECT_EQ(governanceFinalizeIdempotencyKey(" ", " v "), "governance-finalize:orvek-mainnet:v");
  EXPECT_EQ(governanceApplyIdempotencyKey(" n ", "v", " r "), "governance-apply:n:v:r");
  // With the same three parts as an apply key, only the prefix keeps the two kinds of key apart.
  EXPECT_EQ(governanceDepositIdempotencyKey("n", "v", "r"), "governance-deposit:n:v:r");
}

}  // namespace
}  // namespace meshd::governance
