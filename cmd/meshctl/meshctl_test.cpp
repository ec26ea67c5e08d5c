// meshctl's rules that need no node: listen addresses, escaping, the ledger
// bootstrap plan and packet checks, the governance recovery rule and the
// deployment report's file readings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "client.h"
#include "governance.h"
#include "ledger_bootstrap.h"
#include "meshd/console/blue_green_status.h"
#include "meshd/tools/deploy_status.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshctl {
namespace {

using platform::json::Json;

// Feeds short JSON texts and strings to the tool's helpers and compares what comes back with
// literal values. Documents pass through parsed, which records a failure on bad JSON and hands
// back a default value so the test can run on, and results are read through at. The plan tests
// assemble sync status documents from agreeing and syncStatusWith, and the packet test carries a
// plan on to a certificate. The DeployFiles fixture gives its test a fresh temporary directory.
// Table-driven cases stream their name or input into the message, since the line number alone
// would not tell which one failed.
Json parsed(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

const Json& at(const Json& v, std::string_view key) {
  // Static because the function returns a reference, which must outlive the call. An absent member
  // therefore compares equal to one holding the default value, and a missing key shows up as a
  // failed comparison and not as a null dereference.
  static const Json kNull;
  const Json* m = v.find(key);
  return m ? *m : kNull;
}

TEST(MeshctlHelpers, ListenAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {":9081", "http://127.0.0.1:9081"},
      {"0.0.0.0:9081", "http://127.0.0.1:9081"},
      {"[::]:9081", "http://127.0.0.1:9081"},
      {"[fd00::1]:9081", "http://[fd00::1]:9081"},
      {"node.example:80", "http://node.example:80"},
      {"http://node.example//", "http://node.example"},
      {"https://node.example:8443/", "https://node.example:8443"},
      {"/run/meshd.sock", "http:///run/meshd.sock"},
      {"fd00::1", "http://fd00::1"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(listenAddrToURL(addr), want) << addr;
}

TEST(MeshctlHelpers, EscapingAndNonce) {
  // An escaped slash keeps an identifier within one path segment, and a space becomes %20, not the
  // plus sign of form encoding.
  EXPECT_EQ(pathEscape("op/1 x"), "op%2F1%20x");
  EXPECT_EQ(pathEscape("a-b_c.d~e:f@g"), "a-b_c.d~e:f@g");
  // The dots stay as they are. It is the escaping of "/", "?" and "#" that stops the text from
  // adding a segment, a query or a fragment.
  EXPECT_EQ(pathEscape("../x?y#z"), "..%2Fx%3Fy%23z");
  // The nonce is random, so the test checks its shape, and does so on several draws because one
  // draw may miss a character outside the alphabet.
  for (int i = 0; i < 4; ++i) {
    std::string n = randomNonce();
    EXPECT_EQ(n.size(), 32u);
    // npos means no character lies outside the URL-safe base64 alphabet; "+", "/" or "=" padding
    // would fail here.
    EXPECT_EQ(n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
}

// A sync status document with the given checksum domains and two known relays.
Json syncStatusWith(std::string_view domains) {
  // The text is pasted in unquoted, so the argument must itself be valid JSON. The doubled slash
  // on the first relay makes URL normalisation visible in the results, and the string among the
  // nodes must be passed over without upsetting the two objects.
  return parsed(std::string(R"({"bootstrap":{"nodes":[{"peer_id":"pa","base_url":"https://a.example//"},
    {"peer_id":"pb","base_url":"https://b.example"},"not an object"]},"checksums":{"domains":)") +
                std::string(domains) + "}}");
}

// Builds one checksum domain whose peers report the same count and hash. With twoPeers false just
// "pb" is left, which gives a domain that matches but has nobody to agree with.
std::string agreeing(std::string_view name, std::string_view status = "match", bool twoPeers = true) {
  std::string peers = R"({"peer_id":"pb","row_count":7,"data_hash":"h-)" + std::string(name) + R"("})";
  // The count of "pa" is the text "7" while that of "pb" is the number 7, so the peers agree only
  // if both forms are read as the same whole number.
  if (twoPeers)
    peers = R"({"peer_id":"pa","row_count":"7","data_hash":"h-)" + std::string(name) + R"("},)" + peers;
  return R"({"domain":")" + std::string(name) + R"(","status":")" + std::string(status) + R"(","peers":[)" +
         peers + "]}";
}

TEST(LedgerBootstrapPlan, WithoutChecksums) {
  Json plan = buildLedgerBootstrapPlan("https://relay.example//", parsed(R"({"status":"ok"})"));
  EXPECT_EQ(at(plan, "domains"), Json::array());
  // With no checksums at all, the five required domains are reported in this fixed order, which is
  // not alphabetical.
  EXPECT_EQ(platform::json::dump(at(plan, "missing_domains")).value(),
            R"(["ttx","wallets","wallet_ledger_projection","delegated_spend_usage","zk_payments"])");
  EXPECT_EQ(at(plan, "can_bootstrap"), Json(false));
  // The hash of an empty domain list is that of the two characters "[]", not an empty text.
  EXPECT_EQ(at(plan, "financial_state_hash"), Json(platform::crypto::sha256Hex("[]")));
  EXPECT_EQ(at(plan, "relay_financial_hashes"), Json::object());
  EXPECT_EQ(at(plan, "balance_projection_hash"), Json(""));
  EXPECT_EQ(at(plan, "current_ttx_count"), Json(0));
  EXPECT_EQ(at(plan, "source_base_url"), Json("https://relay.example/"));
  EXPECT_EQ(at(plan, "operator_approved"), Json(false));
  EXPECT_EQ(at(plan, "schema"), Json("orvek.relay.ledger.bootstrap.plan.v1"));
  // Pins the number of members in the plan, so adding or removing one has to be reflected here.
  EXPECT_EQ(plan.as_object().size(), 16u);
}

TEST(LedgerBootstrapPlan, Verdicts) {
  const std::string all5 = agreeing("ttx") + "," + agreeing("wallets") + "," +
                           agreeing("wallet_ledger_projection") + "," + agreeing("delegated_spend_usage") +
                           "," + agreeing("zk_payments");
  struct Case {
    const char* name;
    std::string domains;
    bool can;
    std::string missing;
    int64_t ttx;
  };
  // A lone peer blocks the bootstrap although nothing is missing. A status other than "match" puts
  // the domain in the missing list and brings its count from 7 to 0, even though its two peers
  // report equal values. A sixth domain outside the required five changes nothing, mismatch or
  // not.
  const Case cases[] = {
      {"all agree", "[" + all5 + "]", true, "[]", 7},
      {"one with a single peer",
       "[" + agreeing("ttx", "match", false) + "," + agreeing("wallets") + "," +
           agreeing("wallet_ledger_projection") + "," + agreeing("delegated_spend_usage") + "," +
           agreeing("zk_payments") + "]",
       false, "[]", 7},
      {"ttx mismatch",
       "[" + agreeing("ttx", "mismatch") + "," + agreeing("wallets") + "," +
           agreeing("wallet_ledger_projection") + "," + agreeing("delegated_spend_usage") + "," +
           agreeing("zk_payments") + "]",
       false, R"(["ttx"])", 0},
      {"other domains never count", "[" + all5 + "," + agreeing("zk_coupons", "mismatch") + "]", true, "[]",
       7},
  };
  for (const auto& c : cases) {
    Json plan = buildLedgerBootstrapPlan("http://x", syncStatusWith(c.domains));
    EXPECT_EQ(at(plan, "can_bootstrap"), Json(c.can)) << c.name;
    EXPECT_EQ(platform::json::dump(at(plan, "missing_domains")).value(), c.missing) << c.name;
    EXPECT_EQ(at(plan, "current_ttx_count"), Json(c.ttx)) << c.name;
    // Five holds for every case: the mismatched domain stays in the list next to its entry among
    // the missing ones, and the extra domain is dropped.
    EXPECT_EQ(at(plan, "domains").as_array().size(), 5u) << c.name;
  }
}

TEST(LedgerBootstrapPlan, HashesDoNotDependOnTheDocumentsOrder) {
  const std::string forward = "[" + agreeing("wallets") + "," + agreeing("ttx") + "]";
  // The same facts as above with the domains and the peers in the opposite order, and with "pa"
  // counting in numbers instead of text. Equal hashes therefore need both the sorting and the
  // conversion of counts to happen before hashing.
  const std::string backward =
      R"([{"domain":"ttx","status":"match","peers":[{"peer_id":"pb","row_count":7,"data_hash":"h-ttx"},{"peer_id":"pa","row_count":7,"data_hash":"h-ttx"}]},)"
      R"({"domain":"wallets","status":"match","peers":[{"peer_id":"pb","row_count":7,"data_hash":"h-wallets"},{"peer_id":"pa","row_count":7,"data_hash":"h-wallets"}]}])";
  Json a = buildLedgerBootstrapPlan("http://x", syncStatusWith(forward));
  Json b = buildLedgerBootstrapPlan("http://x", syncStatusWith(backward));
  EXPECT_EQ(at(a, "financial_state_hash"), at(b, "financial_state_hash"));
  EXPECT_EQ(at(a, "relay_financial_hashes"), at(b, "relay_financial_hashes"));
  // Peers with their base URLs from the bootstrap nodes, ordered by peer id.
  const Json& ttx = at(a, "domains").as_array()[0];
  // Compares the printed text and not the parsed value, because the state hash is taken over
  // compact JSON, where a different member order gives a different hash.
  EXPECT_EQ(platform::json::dump(ttx).value(),
            R"({"name":"ttx","status":"match","row_count":7,"data_hash":"h-ttx","peers":[)"
            R"({"peer_id":"pa","base_url":"https://a.example/","row_count":7,"data_hash":"h-ttx"},)"
            R"({"peer_id":"pb","base_url":"https://b.example/","row_count":7,"data_hash":"h-ttx"}]})");
  // Each relay's hash is over its rows, sorted by domain.
  const std::string rowsA =
      R"([{"domain":"ttx","row_count":7,"data_hash":"h-ttx"},{"domain":"wallets","row_count":7,"data_hash":"h-wallets"}])";
  // The rows carry no peer id, URL or status, so relays holding the same data get the same hash.
  EXPECT_EQ(at(at(a, "relay_financial_hashes"), "https://a.example/"),
            Json(platform::crypto::sha256Hex(rowsA)));

  // A peer that no bootstrap node names hashes under the empty base URL.
  Json c = buildLedgerBootstrapPlan(
      "http://x",
      syncStatusWith(R"([{"domain":"ttx","status":"match","peers":[{"peer_id":"zz","row_count":1}]}])"));
  EXPECT_TRUE(at(c, "relay_financial_hashes").find(""));
}

TEST(LedgerBootstrapPacket, ChecksAndCertificate) {
  const std::string all5 = agreeing("ttx") + "," + agreeing("wallets") + "," +
                           agreeing("wallet_ledger_projection") + "," + agreeing("delegated_spend_usage") +
                           "," + agreeing("zk_payments");
  Json plan = buildLedgerBootstrapPlan("http://x", syncStatusWith("[" + all5 + "]"));
  // As written by the plan and read back from the operator's file.
  Json packet = parsed(platform::json::dump(plan).value());
  // The plan is written with operator_approved false, so it is refused until someone edits that
  // one member. Approval is not covered by the hash, hence the edit below leaves the packet valid.
  EXPECT_EQ(checkLedgerBootstrapPacket(packet), "approved packet must contain operator_approved=true");
  packet["operator_approved"] = true;
  EXPECT_EQ(checkLedgerBootstrapPacket(packet), "");

  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string want;
  };
  // Both flags must be the boolean true: the text "true", the number 1 and an absent member are
  // refused. The last two cases change one side of the hash comparison each, first the stored
  // hash, then a count from 7 to 8.
  const Case cases[] = {
      {"can_bootstrap as text", [](Json& p) { p["can_bootstrap"] = "true"; },
       "approved packet says can_bootstrap=false"},
      {"can_bootstrap absent", [](Json& p) { p.as_object().erase("can_bootstrap"); },
       "approved packet says can_bootstrap=false"},
      {"operator_approved as 1", [](Json& p) { p["operator_approved"] = 1; },
       "approved packet must contain operator_approved=true"},
      {"hash edited", [](Json& p) { p["financial_state_hash"] = std::string(64, 'a'); }, "does not match"},
      {"domain edited", [](Json& p) { p["domains"].as_array()[0]["row_count"] = 8; }, "does not match"},
  };
  for (const auto& c : cases) {
    // Each edit works on a copy, so every case starts from the approved packet and fails for its
    // own reason alone.
    Json p = packet;
    c.edit(p);
    const std::string got = checkLedgerBootstrapPacket(p);
    // A substring search, because the wanted text may be just a part of the message, as with "does
    // not match".
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }

  // The leading whole number is taken and the rest ignored, so the certificate shows 12. The edit
  // comes after the packet checks and leaves the domains alone, so the ledger hash still equals
  // the plan's.
  packet["membership_epoch"] = "12abc";
  Json cert = ledgerBootstrapCertificate(packet);
  EXPECT_EQ(at(cert, "ledger_height"), Json(0));
  EXPECT_EQ(at(cert, "prev_ledger_hash"), Json("genesis"));
  EXPECT_EQ(at(cert, "quorum_required"), Json(2));
  EXPECT_EQ(at(cert, "membership_epoch"), Json(12));
  EXPECT_EQ(at(cert, "ledger_hash"), at(plan, "financial_state_hash"));
  EXPECT_EQ(at(cert, "certificate_hash"), at(cert, "ledger_hash"));
  EXPECT_EQ(at(cert, "votes"), Json());
  EXPECT_EQ(at(cert, "bootstrap_domains"), at(packet, "domains"));
}

TEST(LedgerBootstrapValues, Readers) {
  // -3.9 gives -3 and not -4, as truncation goes toward zero. A text may have blanks and a sign
  // before its digits and anything after them, but "x1" starts with a letter and gives 0. The
  // boolean is read through its printed form, which has no digits.
  const std::pair<const char*, int64_t> ints[] = {{"7", 7},         {"-3.9", -3},  {"\"42x\"", 42},
                                                  {"\" -5 \"", -5}, {"\"x1\"", 0}, {"true", 0},
                                                  {"null", 0},      {"1e3", 1000}};
  for (const auto& [text, want] : ints) {
    Json v = parsed(text);
    EXPECT_EQ(bootstrapInt64FromAny(&v), want) << text;
  }
  EXPECT_EQ(bootstrapInt64FromAny(nullptr), 0);
  Json s = parsed("\"  a b \"");
  EXPECT_EQ(bootstrapString(&s), "a b");
  EXPECT_EQ(normalizeCLIBaseURL("  http://x// "), "http://x/");
  EXPECT_EQ(normalizeCLIBaseURL("  "), "");
}

TEST(GovernanceReconcileRule, RecoveryActions) {
  // The status word counts only inside its own part: "retrying" means one action under application
  // and another under deposit. Matching is case-sensitive, so "Pending" yields nothing, and a part
  // given as plain text instead of an object is ignored.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"finalization":{"status":"finalization_pending"},"deposit":{"status":"locked"}})", "finalize"},
      {R"({"application":{"status":"pending"}})", "resume_application"},
      {R"({"application":{"status":"retrying"}})", "resume_application"},
      {R"({"application":{"status":"Pending"}})", ""},
      {R"({"deposit":{"status":"settlement_pending"}})", "resume_deposit_settlement"},
      {R"({"deposit":{"status":"retrying"}})", "resume_deposit_settlement"},
      {R"({"finalization":"finalization_pending"})", ""},
      {R"({"finalization":{"status":"finalized"},"application":{"status":"applied"},"deposit":{"status":"released"}})",
       ""},
  };
  for (const auto& [detail, want] : cases)
    EXPECT_EQ(governanceRecoveryAction(parsed(detail)), want) << detail;
}

class DeployFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char tmpl[] = "/tmp/meshctl-deploy-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the path so that a call can stand as an argument. The stream is a temporary that
  // closes at the end of its statement, so the text is on disk before the path is returned. It
  // creates no directories, so a subdirectory in the name must exist already.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

TEST_F(DeployFiles, ReadingsAndModes) {
  // Unparsable text is still reported, trimmed, under "raw" with a "parse_error" beside it. The
  // next reading uses the file written here, so the order of the two matters.
  EXPECT_EQ(meshd::console::deployReadJSON(write("bad.json", " not json \n")).find("raw")->as_string(),
            "not json");
  EXPECT_TRUE(meshd::console::deployReadJSON(dir_ + "/bad.json").find("parse_error"));
  EXPECT_EQ(meshd::console::deployReadJSON(dir_ + "/none.json"), Json());
  // A directory does not count as a file, which the table below uses to stand for a missing
  // configuration.
  EXPECT_FALSE(meshd::console::deployFileExists(dir_));
  EXPECT_FALSE(meshd::console::deployFileExists("  "));

  struct Case {
    const char* name;
    std::string active;  // written to active-slot when not empty
    bool upstreams, activeConf;
    const char* zeroDowntime;
    const char* nginxMode;
  };
  // "enabled" appears for a known slot name together with the active file. The name "purple" falls
  // back even with both files present, though the nginx mode, which follows the files, still says
  // active_upstream. The newline after "green" must not spoil the match.
  const Case cases[] = {
      {"nothing", "", false, false, "fallback", "fallback"},
      {"green, active file only", "green\n", false, true, "enabled", "active_only"},
      {"purple, both files", "purple", true, true, "fallback", "active_upstream"},
      {"blue, no active file", "blue", true, false, "fallback", "fallback"},
  };
  for (const auto& c : cases) {
    // Clears the slot file of the previous case, which would otherwise be read again when a case
    // writes none. The directory must be recreated before write is called.
    std::filesystem::remove_all(dir_ + "/state");
    std::filesystem::create_directory(dir_ + "/state");
    if (!c.active.empty()) write("state/active-slot", c.active);
    meshd::tools::DeployStatusOptions o;
    o.StateDir = dir_ + "/state";
    o.NginxUpstreamsConf = c.upstreams ? write("up.conf", "x") : dir_;  // a directory counts as missing
    o.NginxActiveConf = c.activeConf ? write("active.conf", "x") : dir_ + "/missing.conf";
    Json report = meshd::tools::deployStatus(o);  // both slot URLs empty: no requests
    EXPECT_EQ(at(report, "zero_downtime_mode"), Json(c.zeroDowntime)) << c.name;
    EXPECT_EQ(at(at(report, "nginx"), "mode"), Json(c.nginxMode)) << c.name;
    EXPECT_EQ(at(report, "last_switch_result"), Json()) << c.name;
    EXPECT_EQ(at(at(at(report, "slots"), "blue"), "error"), Json("slot URL is empty")) << c.name;
  }
}

TEST(DeployVersion, FirstNonEmptyText) {
  // Top-level members are tried before those inside "build", and blank or null ones are skipped:
  // in the second case "version" is empty and "package_version" null, so "0.6.01" is taken. A
  // number counts through its printed form, and a "build" that is not an object gives nothing.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version":" v1 ","build_version":"b"})", "v1"},
      {R"({"version":"","package_version":null,"build_version":"0.6.01"})", "0.6.01"},
      {R"({"build":{"commit":"abc"}})", "abc"},
      {R"({"build":{"version":"","build_version":"bv","commit":"abc"}})", "bv"},
      {R"({"build":"text"})", ""},
      {R"({"version":3})", "3"},
  };
  for (const auto& [answer, want] : cases)
    EXPECT_EQ(meshd::console::deployVersionString(parsed(answer)), want) << answer;
}

}  // namespace
}  // namespace meshctl
