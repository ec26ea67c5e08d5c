// Three relays under faults: A the governance and wallet-ledger primary, B and
// C replicas, each on its own database (C's on a PostgreSQL server of its own)
// with its own node key. Clients send signed transfers, registry joins (dev
// mode) and signed governance votes and casts through every relay while A is killed with -9 and
// started again, C's PostgreSQL restarts, B is stopped with SIGSTOP for 60 s
// (longer than the peer timeouts), and D, an active relay of every registry that runs
// no node, hands B and C forged chain entries, network events, ledger
// commits and copies of genuine sync events with other content under their
// ids (service registrations and updates made through every relay meanwhile). After the load the relays must converge by themselves: ledger
// certificates, balances, holds, the system chain, the registry, votes, casts,
// results and finalization jobs, both event logs and every checksum domain
// equal on all three; every transfer answered 200 there exactly once and every
// unanswered one on all three or on none; every cast answered 201 on the chain
// once and counted in its vote's result.
//
// MESHD_FAULT_TEST_SECONDS sets the load's length (15 s by default);
// bench/three_relay_fault.sh runs it for as long as one asks. It prints the
// certificates of every relay at the load's end, the primary's commit rate
// over the load and the stopped relay's catch-up rate, a line each, and the
// time from the load's end until the relays converged.
#include <cctype>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/chain/entry.h"
#include "meshd/chain/entry_writer.h"
#include "meshd/chain/sync.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/timefmt.h"
#include "meshd/replication/network_events.h"
#include "meshd/replication/sync_log.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/wallets/wallets.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/ledger_relays.h"
#include "support/meshd_db_fixture.h"
#include "support/relay_node.h"
#include "governance/vote_requests.h"
#include "markets/market_requests.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;
using Clock = std::chrono::steady_clock;
using meshd::governance::test_support::signedPayload;
using meshd::governance::test_support::Signer;
int64_t nowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::chrono::seconds loadSeconds() {
  const char* s = std::getenv("MESHD_FAULT_TEST_SECONDS");
  const int n = s ? std::atoi(s) : 0;
  return std::chrono::seconds(n > 0 ? n : 15);
}

// How long the relays get to converge after the load: 30 s is the goal, this
// the limit the test holds them to.
std::chrono::seconds convergeLimit() {
  return 120s;
}

// A node key of its own for every join.
TestWallet keyNumber(uint32_t n) {
  std::vector<uint8_t> seed(QOR_PQ_MLDSA65_SEED_BYTES, 0x5c), pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES),
      sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  for (int i = 0; i < 4; ++i) seed[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data()), 0);
  TestWallet w{meshd::frame::encodeBase64URLRaw(pk), "", sk};
  auto id = meshd::wallets::deriveWalletIDFromSignPublicKey(w.signKey, "ML-DSA-65");
  if (id) w.walletID = *id;
  return w;
}

// A PostgreSQL server of one relay's own, which the test restarts.
class OwnServer {
 public:
  bool start() {
    const char* src = std::getenv("MESHD_SOURCE_DIR");
    if (!src) return false;
    script_ = std::string(src) + "/scripts/pg";
    dir_ = (std::filesystem::temp_directory_path() / ("meshd-fault-pg-" + std::to_string(::getpid()))).string();
    if (!run("start")) return false;
    url_ = output("url");
    return !url_.empty();
  }
  bool restart() { return run("stop") && run("start"); }
  ~OwnServer() {
    if (!dir_.empty()) run("destroy");
  }
  const std::string& url() const { return url_; }

 private:
  bool run(const std::string& cmd) {
    return std::system((script_ + " " + cmd + " '" + dir_ + "' >/dev/null 2>&1").c_str()) == 0;
  }
  std::string output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen((script_ + " " + cmd + " '" + dir_ + "'").c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string script_, dir_, url_;
};

class ThreeRelayFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(own_.start()) << "no PostgreSQL server of C's own (MESHD_SOURCE_DIR unset?)";
    std::vector<const Relay*> all = {&a_, &b_, &c_, &d_};
    for (Relay* r : {&a_, &b_, &c_}) {
      if (r == &c_) {
        meshd::frame::test_support::EnvGuard env;
        env.set("MESHD_TEST_DATABASE_URL", own_.url());
        ASSERT_TRUE(r->database());
      } else {
        ASSERT_TRUE(r->database());
      }
      certifiedNetworkRows(*r, a_, all, alice_);
      // The proposer holds the wallet group's majority, so its YES alone is
      // irreversible and A's finalizer ends each vote early; the relays have
      // no voting power.
      std::string rows = fundedVoterRows(proposer_, 20000) + fundedVoterRows(voter_, 15000);
      for (const Relay* n : all)
        rows += "INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, status, score_ppm)"
                " VALUES ('2026-12-01', '" + n->name + "', 'relay', 'finalized', 0);";
      r->exec(rows);
    }
    a_.exec("INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
    for (Relay* r : {&a_, &b_, &c_}) {
      std::map<std::string, std::string> env = kCertifiedLedgerSwitches;
      env["RELAY_SYSTEM_CHAIN_SOURCE"] = "db";
      env["RELAY_REGISTRY_MUTATIONS_ENABLED"] = "1";
      env["RELAY_REGISTRY_DEV_MODE"] = "1";
      env["RELAY_SYNC_EVENT_WORKER_INTERVAL"] = "5s";
      env["RELAY_GOVERNANCE_MUTATIONS_ENABLED"] = "1";
      env["RELAY_GOVERNANCE_DEV_MODE"] = "0";
      env["RELAY_EARLY_REJECT_ENABLED"] = "0";
      env["GOVERNANCE_AUTO_FINALIZE_ENABLED"] = "1";
      // The forward's breaker opens when A is killed and, at its 60 s default,
      // would refuse every transfer sent through B and C for the rest of a
      // short run: forwarding to the restarted primary would go untested.
      env["RELAY_TRAFFIC_CIRCUIT_OPEN_DURATION"] = "5s";
      std::string peers;
      for (Relay* p : {&a_, &b_, &c_})
        if (p != r) peers += (peers.empty() ? "" : ",") + p->url;
      env["KNOWN_PEERS"] = peers;
      env_[r] = env;
      ASSERT_TRUE(r->start(env));
    }
  }

  // MESHD_FAULT_TEST_LOG_DIR keeps each relay's log, for a run that did not
  // converge.
  void TearDown() override {
    const char* dir = std::getenv("MESHD_FAULT_TEST_LOG_DIR");
    if (!dir || !*dir) return;
    for (Relay* r : {&a_, &b_, &c_})
      if (r->node) std::ofstream(std::filesystem::path(dir) / (r->name + ".log")) << r->node->log();
  }

  // What must be equal on all three.
  struct View {
    std::string name, sql;
  };
  std::vector<View> views() {
    return {
        {"certificates", "SELECT ledger_height, certificate_hash FROM ledger_certificates WHERE round_id <> 'g'"
                         " ORDER BY ledger_height"},
        {"balances", "SELECT wallet_id, balance FROM wallet_ledger_projection WHERE balance <> 0 ORDER BY wallet_id"},
        {"holds", "SELECT hold_id, wallet_id, amount_units, status FROM wallet_balance_holds ORDER BY hold_id"},
        {"transfers", "SELECT encode(tx_hash, 'hex'), sender, receiver, amount FROM ttx ORDER BY 1"},
        {"system chain", "SELECT revision, entry_hash FROM system_chain_entries ORDER BY revision"},
        {"registry", "SELECT node_id, node_type, status, system_entry_hash FROM network_nodes ORDER BY node_id"},
        {"network event log", "SELECT event_domain, event_hash, payload_hash FROM relay_event_log"
                              " WHERE event_domain IN ('operation', 'settlement') ORDER BY 1, 2"},
        {"sync event log", "SELECT event_id, payload_hash FROM relay_sync_events"
                           " WHERE event_type <> 'READ_NONCE_PROJECTION_BACKFILL_COMPLETE' ORDER BY 1"},
        {"votes, casts and results",
         "SELECT revision, entry_type, COALESCE(payload_json -> 'vote' ->> 'vote_id',"
         " payload_json -> 'cast' ->> 'vote_id', payload_json ->> 'vote_id'),"
         " COALESCE(payload_json -> 'cast' ->> 'voter_id', ''), COALESCE(payload_json -> 'cast' ->> 'option', ''),"
         " COALESCE(payload_json -> 'cast' ->> 'power_units', ''),"
         " COALESCE(payload_json -> 'result' ->> 'result_hash', '')"
         " FROM system_chain_entries WHERE entry_type LIKE 'VOTE_%' ORDER BY revision"},
        {"finalization jobs", "SELECT proposal_id, lifecycle_status, COALESCE(result_hash, ''), result_json::text"
                              " FROM governance_finalization_jobs ORDER BY 1"},
        {"services", "SELECT service_uid, name, current_version, status FROM service_registry_services ORDER BY 1"},
    };
  }
  // Jobs whose work is left: on the primary, a finalized vote's event, settings
  // and deposit; on a replica, any after-life but the primary's. A job under a
  // running lease is still being worked on; a lease that ran out is free (a
  // holder killed between the job's last mark and its release leaves one on a
  // finished job, and no claim takes a finished job again).
  std::string unfinishedJobs(Relay& r) {
    return r.q(std::string("SELECT count(*) FROM governance_finalization_jobs WHERE lifecycle_status = 'finalized'"
                           " AND (lease_until > now() OR ") +
               (&r == &a_ ? "outbox_status <> 'published' OR application_status NOT IN ('applied', 'not_required')"
                            " OR deposit_status NOT IN ('settled', 'dev_bypassed')"
                          : "outbox_status NOT IN ('published', 'primary') OR application_status NOT IN"
                            " ('applied', 'not_required', 'primary') OR deposit_status NOT IN ('settled',"
                            " 'dev_bypassed', 'primary')") +
               ")");
  }
  // The relay's certificates; -1 while its database does not answer.
  static int64_t certificateCount(Relay& r) {
    const std::string n = r.q("SELECT count(*) FROM ledger_certificates");
    return !n.empty() && std::isdigit(static_cast<unsigned char>(n[0])) ? std::stoll(n) : -1;
  }
  // The checksum rows each relay computes of its own data, by domain.
  std::string checksums(Relay& r) {
    Answer a = r.node->request("POST", "/network/relay/sync/checksums", dumped(Json::obj({{"refresh", true}})),
                               {{"Content-Type", "application/json"}});
    if (a.status != 200) return "checksums answered " + std::to_string(a.status);
    std::string out;
    const Json body = parseBody(a);
    const Json& rows = member(body, "rows");
    if (rows.is_array())
      for (const Json& row : rows.as_array())
        if (member(row, "peer_id") == Json(r.peerID()))
          out += dumped(member(row, "domain")) + "=" + dumped(member(row, "row_count")) + ":" +
                 dumped(member(row, "data_hash")) + ";";
    return out;
  }
  // The first view that differs between the relays, or "".
  std::string difference() {
    for (Relay* r : {&a_, &b_, &c_})
      if (unfinishedJobs(*r) != "0")
        return "finalization jobs unfinished on " + r->name + ": " +
               r->q("SELECT string_agg(concat_ws('|', proposal_id, lifecycle_status, outbox_status,"
                    " application_status, deposit_status, lease_owner, lease_until > now(),"
                    " 'attempts=' || attempt_count,"
                    " 'next_in_s=' || round(extract(epoch FROM next_attempt_at - now())),"
                    " last_error, application_error_code, deposit_error_code), '; ')"
                    " FROM governance_finalization_jobs WHERE lifecycle_status <> 'open'");
    for (const auto& v : views()) {
      const std::string want = a_.q(v.sql);
      for (Relay* r : {&b_, &c_})
        if (r->q(v.sql) != want) return v.name + " of " + r->name;
    }
    const std::string want = checksums(a_);
    if (want.empty()) return "no checksum rows";
    for (Relay* r : {&b_, &c_})
      if (checksums(*r) != want) return "checksums of " + r->name;
    return "";
  }

  // D's forged inputs to one relay: a status change of A and a settings
  // update under A's id with D's writer signature; a certified transfer with
  // a changed amount and one never made; a ledger commit far ahead of the tip,
  // twice with two certificates, and one at height 0.
  void forge(Relay& to, int round) {
    const std::string head = to.q("SELECT revision || ' ' || entry_hash FROM system_chain_entries"
                                  " ORDER BY revision DESC LIMIT 1");
    int64_t revision = 1;
    std::optional<std::string> prev;
    // The load restarts C's database: a read that failed is error text, and
    // D waits for the next round rather than forge against no head.
    if (!head.empty() && !std::isdigit(static_cast<unsigned char>(head[0]))) return;
    if (!head.empty()) {
      revision = std::stoll(head.substr(0, head.find(' '))) + 1;
      prev = head.substr(head.find(' ') + 1);
    }
    const int64_t now = meshd::frame::unixNow();
    for (auto [kind, payload] : std::initializer_list<std::pair<const char*, Json>>{
             {"NODE_STATUS_CHANGED", Json::obj({{"node_id", a_.name},
                                                {"node_type", "relay"},
                                                {"from_status", "active"},
                                                {"to_status", "draining"},
                                                {"reason", "forged"},
                                                {"evidence", Json::object()}})},
             {"SETTINGS_UPDATE", Json::obj({{"settings", Json::obj({{"storage_read_per_block_units", "7"}})}})}}) {
      auto e = meshd::chain::BuildSystemChainEntry("fff0000000000000", kind, revision, payload, prev, now, now,
                                                   std::nullopt, std::nullopt, "active");
      if (!e) continue;
      forgedHashes_.insert(e->EntryHash);
      Json p = Json::obj({{"source", "system_chain"},
                          {"event_type", std::string(meshd::chain::kSystemChainEventType)},
                          {"entry", meshd::chain::systemChainSyncEntryJSON(*e)}});
      const std::string text = meshd::chain::entryWriterSigningText(a_.url, e->EntryHash);
      auto sig = meshd::traffic::signMLDSA65(
          d_.key.secretKey, meshd::traffic::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      if (sig) {
        p[std::string(meshd::chain::kEntryWriterRelayKey)] = a_.url;
        p[std::string(meshd::chain::kEntryWriterSignatureKey)] =
            platform::crypto::hexEncode(platform::crypto::ByteView(*sig));
      }
      meshd::replication::relaySyncEvent ev;
      ev.EventID = "system_chain_" + e->EntryHash;
      ev.EventType = std::string(meshd::chain::kSystemChainEventType);
      ev.EntityType = std::string(meshd::chain::kSystemChainEntityType);
      ev.EntityID = e->EntryHash;
      ev.Payload = p;
      ev.PayloadHash = *meshd::frame::canonicalHash(p);
      ev.OriginNodeID = a_.peerID();
      ev.OriginSignature = e->EntryHash;
      ev.SchemaVersion = 1;
      sendSigned(to, "/network/relay/sync/apply",
                 Json::obj({{"events", Json::arr({meshd::replication::relaySyncEventJSON(ev)})}}));
    }
    // A real settlement event of A's with its amount raised, and one never made.
    const std::string real = a_.q("SELECT payload::text FROM relay_event_log WHERE event_domain = 'settlement'"
                                  " ORDER BY event_id DESC LIMIT 1");
    std::vector<Json> events;
    if (auto parsed = platform::json::parse(real); parsed && parsed->is_object()) {
      Json raised = *parsed;
      raised["amount_units"] = "999999999";
      events.push_back(raised);
    }
    events.push_back(Json::obj({{"event_type", "certified_wallet_transfer_applied"},
                                {"tx_hash", std::string(64, 'e')},
                                {"from_wallet_id", alice_.walletID},
                                {"to_wallet_id", std::string(32, 'Z')},
                                {"amount_units", "5000"},
                                {"idempotency_key", "forged-" + std::to_string(round)},
                                {"certificate_hash", std::string(64, 'f')},
                                {"ledger_hash", std::string(64, 'f')},
                                {"votes", Json::arr({Json::obj({{"peer_id", d_.url}, {"vote", "approve"}})})}}));
    Json items = Json::array();
    for (const Json& p : events) {
      if (auto id = meshd::replication::relayNetworkEventIdentityOf("settlement", "", d_.peerID(), p))
        forgedEvents_.insert(id->eventHash);
      items.push_back(Json::obj({{"event_domain", "settlement"}, {"source_peer_id", d_.peerID()}, {"payload", p}}));
    }
    sendSigned(to, "/network/relay/events/apply", Json::obj({{"items", items}}));
    // Copies of A's latest genuine sync events under their ids, with other
    // content: a service change renamed, a chain entry's event re-worded.
    for (const char* where : {"entity_type = 'service_registry'", "entity_type = 'system_chain_entry'"}) {
      const std::string row = a_.q(
          "SELECT json_build_object('event_id', event_id, 'event_type', event_type, 'entity_type', entity_type,"
          " 'entity_id', entity_id, 'occurred_at', occurred_at::text, 'payload', payload_canonical_json,"
          " 'origin_node_id', origin_node_id, 'origin_signature', origin_signature, 'schema_version',"
          " schema_version)::text FROM relay_sync_events WHERE " +
          std::string(where) + " ORDER BY occurred_at DESC LIMIT 1");
      auto genuine = platform::json::parse(row);
      if (!genuine || !genuine->is_object()) continue;
      Json copy = *genuine;
      if (copy["payload"]["payload"].is_object())
        copy["payload"]["payload"]["name"] = "pwned";
      else
        copy["payload"]["forged_by"] = d_.name;
      copy["origin_node_id"] = d_.peerID();
      sendSigned(to, "/network/relay/sync/apply", Json::obj({{"events", Json::arr({copy})}}));
    }
    // Shadow commits far ahead, the second with another certificate, and a genesis.
    const int64_t ahead = 100000 + round;
    for (const char* hash : {"forged-ahead-1", "forged-ahead-2"}) {
      Answer a = sendSigned(to, "/network/relay/ledger/commit",
                            Json::obj({{"ledger_height", ahead}, {"certificate_hash", hash}, {"round_id", "forged"}}));
      noteServerError(a);
    }
    Answer genesis = sendSigned(
        to, "/network/relay/ledger/commit",
        Json::obj({{"ledger_height", 0},
                   {"certificate_hash", "forged-genesis"},
                   {"ledger_hash", "forged-genesis"},
                   {"round_id", "forged"},
                   {"votes", Json::arr({Json::obj({{"peer_id", d_.url}, {"vote", "approve"}})})}}));
    noteServerError(genesis);
  }
  Answer sendSigned(Relay& to, const std::string& path, const Json& body) {
    const std::string text = dumped(body);
    return to.node->request("POST", path, text, signedPeerHeaders(d_, to, path, text));
  }

  OwnServer own_;
  Relay a_{"three_relay_faults_", "a", 0xd1}, b_{"three_relay_faults_", "b", 0xd2},
      c_{"three_relay_faults_", "c", 0xd3}, d_{"three_relay_faults_", "d", 0xd4};
  const TestWallet alice_ = testWallet(0xd5);
  const Signer proposer_ = meshd::governance::test_support::signer(0xd7);
  const Signer voter_ = meshd::governance::test_support::signer(0xd8);
  std::map<Relay*, std::map<std::string, std::string>> env_;
  std::set<std::string> forgedHashes_, forgedEvents_;
  std::atomic<int> serverErrors_{0};
  std::mutex serverErrorMu_;
  std::string serverError_;  // the first, under serverErrorMu_
  // A forged commit that broke the relay. A 503 is the relay's honest answer
  // while its database is away (the load restarts C's).
  void noteServerError(const Answer& a) {
    if (a.status < 500 || a.status == 503) return;
    ++serverErrors_;
    std::lock_guard lock(serverErrorMu_);
    if (serverError_.empty()) serverError_ = std::to_string(a.status) + " " + a.body.substr(0, 300);
  }
};

TEST_F(ThreeRelayFaults, RelaysConvergeAfterKillsRestartsStopsAndForgedInput) {
  const std::string bob = testWallet(0xd6).walletID;
  const auto length = loadSeconds();
  const auto began = Clock::now();
  const auto until = began + length;
  std::atomic<int64_t> nextAmount{1000};
  std::mutex mu;
  std::vector<int64_t> answered, unanswered;  // amounts, under mu
  std::map<int, int64_t> statuses;            // under mu
  std::map<int, std::string> samples;         // one answer of each refusal, under mu
  std::atomic<int64_t> joins{0}, joinsRefused{0};
  std::vector<Relay*> relays = {&a_, &b_, &c_};
  std::atomic<bool> aDown{false};
  std::optional<Clock::time_point> bResumedAt;  // under mu

  // Each relay's certificate count, for a run that is still catching up.
  auto certificates = [&] {
    std::string out;
    for (Relay* r : {&a_, &b_, &c_})
      out += (out.empty() ? "" : ", ") + r->name + " " + r->q("SELECT count(*) FROM ledger_certificates");
    return out;
  };
  const int64_t primaryAtStart = certificateCount(a_);
  // What the primary holds that no replica takes (its genesis certificate):
  // B has caught up when it holds as many as A less this.
  const int64_t primaryOnly = primaryAtStart - certificateCount(b_);

  std::vector<std::jthread> clients;
  for (int i = 0; i < 6; ++i)
    clients.emplace_back([&, i] {
      for (int n = 0; Clock::now() < until; ++n) {
        Relay& via = *relays[static_cast<size_t>((i + n) % 3)];
        if (&via == &a_ && aDown) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        if (i == 5) {  // joins, through every relay
          const TestWallet key = keyNumber(static_cast<uint32_t>(n));
          Json body = Json::obj({{"node_type", "storage"},
                                 {"owner_wallet_id", alice_.walletID},
                                 {"node_wallet_id", key.walletID},
                                 {"base_url", "https://fault-join-" + std::to_string(n) + ".example/"},
                                 {"sign_pubkey", key.signKey}});
          Answer a = via.node->request("POST", "/network/node/join", dumped(body),
                                       {{"Content-Type", "application/json"}});
          (a.status == 201 ? joins : joinsRefused)++;
          std::this_thread::sleep_for(200ms);
          continue;
        }
        // Distinct amounts, each a whole number of public transfer quanta.
        const int64_t amount = 10 * nextAmount++;
        Answer a = via.node->request("POST", "/wallet/transfer",
                                     dumped(signedTransferBody(alice_, bob, std::to_string(amount), nowMicro())),
                                     {{"Content-Type", "application/json"}});
        {
          std::lock_guard lock(mu);
          ++statuses[a.status];
          if (a.status != 200 && a.status != 0 && !samples.contains(a.status)) samples[a.status] = a.body;
          (a.status == 200 ? answered : unanswered).push_back(amount);
        }
        std::this_thread::sleep_for(20ms);
      }
    });

  // Governance: the proposer opens a vote through one relay, the voter's NO
  // and the proposer's YES go through the other two (a replica forwards them
  // to A). A cast whose answer was lost is sent again: 409 says it is stored.
  std::atomic<int64_t> votesOpened{0}, votesRefused{0}, castsRefused{0};
  std::set<std::pair<std::string, std::string>> castsTaken;  // vote, voter; under mu
  std::map<int, int64_t> governanceStatuses;                 // under mu
  std::jthread governance([&] {
    auto send = [&](Relay& via, const Signer& by, const std::string& path, const Json& body,
                    const std::string& nonce) {
      if (&via == &a_ && aDown) return Answer{};
      Json signedBody = signedPayload(by, by.wallet, nonce, meshd::frame::unixNow(), body, path);
      return via.node->request("POST", path, dumped(signedBody), {{"Content-Type", "application/json"}});
    };
    for (int n = 0; Clock::now() < until; ++n) {
      const std::string id = "fault-vote-" + std::to_string(n);
      Answer opened = send(*relays[static_cast<size_t>(n % 3)], proposer_, "/network/vote/open",
                           settingsVoteBody(id, proposer_.wallet, kSettingsDepositUnits, std::to_string(n % 50 + 1)),
                           "nonce-fault-open-" + std::to_string(n));
      {
        std::lock_guard lock(mu);
        ++governanceStatuses[opened.status];
      }
      if (opened.status != 201) {
        ++votesRefused;
        std::this_thread::sleep_for(500ms);
        continue;
      }
      ++votesOpened;
      for (auto [who, option, shift] : {std::tuple{&voter_, "NO", 1}, std::tuple{&proposer_, "YES", 2}}) {
        for (int attempt = 0; attempt < 20 && Clock::now() < until; ++attempt) {
          Answer cast = send(*relays[static_cast<size_t>((n + shift + attempt) % 3)], *who, "/network/vote/cast",
                             castBody(id, who->wallet, option),
                             "nonce-fault-cast-" + std::to_string(n) + "-" + option + "-" + std::to_string(attempt));
          {
            std::lock_guard lock(mu);
            ++governanceStatuses[cast.status];
            if (cast.status == 201) castsTaken.insert({id, who->wallet});
          }
          if (cast.status == 201 || (cast.status >= 400 && cast.status < 500)) {
            castsRefused += cast.status != 201;
            break;
          }
          std::this_thread::sleep_for(300ms);
        }
      }
      std::this_thread::sleep_for(300ms);
    }
  });

  // Services registered and renamed through every relay; each change answered
  // 200 is genuine and must end on all three.
  const RawSigner serviceOwner{0xd9};
  std::map<std::string, std::string> serviceNames;  // service id -> its last genuine name, under mu
  std::jthread services([&] {
    for (int n = 0; Clock::now() < until; ++n) {
      Relay& via = *relays[static_cast<size_t>(n % 3)];
      if (&via == &a_ && aDown) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      const std::string id = "fault.svc-" + std::to_string(n);
      Answer reg = via.node->request("POST", "/service/register", dumped(serviceRegisterBody(serviceOwner, id)),
                                     {{"Content-Type", "application/json"}});
      if (reg.status != 200) {
        std::this_thread::sleep_for(300ms);
        continue;
      }
      {
        std::lock_guard lock(mu);
        serviceNames[id] = "Replicated service";
      }
      // The relay may be stopped or killed between the two calls: no answer
      // then, and the rename is left out.
      Answer stored = via.node->request("GET", "/service/" + id);
      const Json service = stored.status == 200 ? member(parseBody(stored), "service") : Json();
      if (service.is_object()) {
        const std::string name = "Renamed " + std::to_string(n);
        Answer upd = via.node->request(
            "POST", "/service/update",
            dumped(serviceUpdateBody(serviceOwner, id, service, Json::obj({{"name", name}, {"status", "active"}}))),
            {{"Content-Type", "application/json"}});
        if (upd.status == 200) {
          std::lock_guard lock(mu);
          serviceNames[id] = name;
        }
      }
      std::this_thread::sleep_for(700ms);
    }
  });

  // The faults, at their times in the load.
  std::jthread faults([&] {
    auto at = [&](double share) { std::this_thread::sleep_until(began + length * share); };
    at(0.2);
    aDown = true;
    a_.node->signal(SIGKILL);
    (void)a_.node->wait_exit();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(a_.start(env_[&a_])) << "A did not start again";
    aDown = false;
    at(0.45);
    EXPECT_TRUE(own_.restart()) << "C's PostgreSQL did not restart";
    at(0.6);
    b_.node->signal(SIGSTOP);
    std::this_thread::sleep_for(60s);
    b_.node->signal(SIGCONT);
    // B's catch-up: the certificates it takes from its resumption until it
    // holds as many as A (less what only A holds).
    const auto resumed = Clock::now();
    {
      std::lock_guard lock(mu);
      bResumedAt = resumed;
    }
    const int64_t from = certificateCount(b_);
    int64_t held = from;
    while (Clock::now() - resumed < convergeLimit()) {
      held = certificateCount(b_);
      if (held >= 0 && held >= certificateCount(a_) - primaryOnly) break;
      std::this_thread::sleep_for(250ms);
    }
    const double took = secondsSince(resumed);
    std::cout << "three relay faults: stopped relay " << b_.name << " caught up " << held - from
              << " certificates in " << took << " s: " << (took > 0 ? (held - from) / took : 0) << " per s"
              << std::endl;
  });
  std::jthread dishonest([&] {
    for (int round = 0; Clock::now() < until; ++round) {
      forge(c_, round);
      std::this_thread::sleep_for(1500ms);
    }
  });
  clients.clear();
  // The load's end, from which the relays' convergence is counted. B's stop
  // lasts 60 s whatever the load's length, and B's catch-up is waited for by
  // the faults thread beside the convergence, not before it.
  const auto loadEnd = Clock::now();
  {
    const double loadFor = secondsSince(began);
    const int64_t committed = certificateCount(a_) - primaryAtStart;
    std::cout << "three relay faults: certificates at the load's end: " << certificates() << std::endl;
    std::cout << "three relay faults: primary " << a_.name << " committed " << committed << " certificates in "
              << loadFor << " s: " << (loadFor > 0 ? committed / loadFor : 0) << " per s" << std::endl;
  }
  governance.join();
  services.join();
  dishonest.join();
  // B takes its share of forgery once it runs again (after the load when the
  // load is shorter than its stop).
  auto resumedAt = [&] {
    std::lock_guard lock(mu);
    return bResumedAt;
  };
  while (!resumedAt()) std::this_thread::sleep_for(100ms);
  forge(b_, 1000);
  // The limit counts from B's resumption when that comes after the load's end.
  const auto limitFrom = std::max(loadEnd, *resumedAt());

  std::string diff = difference();
  auto told = Clock::now();
  while (!diff.empty() && Clock::now() - limitFrom < convergeLimit()) {
    std::this_thread::sleep_for(500ms);
    diff = difference();
    if (Clock::now() - told > 10s) {
      told = Clock::now();
      std::cout << "three relay faults: after " << secondsSince(loadEnd) << " s still differs: " << diff
                << " (certificates " << certificates() << ")" << std::endl;
    }
  }
  const double converged = secondsSince(loadEnd);
  const double afterResume = secondsSince(*resumedAt());
  faults.join();
  {
    // Each relay's peak resident memory since it last started, for the bench.
    std::string peaks;
    for (Relay* r : {&a_, &b_, &c_}) {
      std::ifstream status("/proc/" + std::to_string(r->node->pid()) + "/status");
      std::string line, peak = "?";
      while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) peak = line.substr(line.find_first_not_of(" \t", 6));
      peaks += (peaks.empty() ? "" : ", ") + r->name + " " + peak;
    }
    std::cout << "three relay faults: peak resident memory: " << peaks << std::endl;
  }
  std::map<int, int64_t> seen;
  {
    std::lock_guard lock(mu);
    seen = statuses;
  }
  std::string statusText;
  for (auto [s, n] : seen) statusText += std::to_string(s) + ":" + std::to_string(n) + " ";
  for (auto [s, n] : governanceStatuses) std::cout << "three relay faults: governance answers " << s << ": " << n << "\n";
  for (const auto& [s, body] : samples) std::cout << "three relay faults: a " << s << ": " << body.substr(0, 300) << "\n";
  std::cout << "three relay faults: load " << length.count() << " s, transfers answered " << answered.size()
            << ", unanswered " << unanswered.size() << " (statuses " << statusText << "), joins " << joins << " ("
            << joinsRefused << " refused), votes " << votesOpened << " (" << votesRefused << " refused), casts "
            << castsTaken.size() << " (" << castsRefused << " refused), converged "
            << (diff.empty() ? "in " + std::to_string(converged) + " s after the load's end (" +
                                   std::to_string(afterResume) + " s after " + b_.name + " resumed)"
                             : "never: " + diff)
            << "; certificates " << certificates() << std::endl;
  RecordProperty("converge_seconds", std::to_string(converged));
  // What the relays said about their sync, for a run that did not converge.
  auto syncLines = [](Relay& r) {
    std::string out, log = r.node->log();
    std::vector<std::string> lines;
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(at, end - at);
      if (line.find("relay sync") != std::string::npos || line.find("sync event") != std::string::npos)
        lines.push_back(line.substr(0, 400));
      at = end + 1;
    }
    for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return r.name + ":\n" + out;
  };
  // The network event log's rows and the refusals each relay keeps, by domain.
  auto eventLogCounts = [](Relay& r) {
    return r.name + ": log " +
           r.q("SELECT event_domain || '=' || count(*) FROM relay_event_log WHERE event_domain IN"
               " ('operation', 'settlement') GROUP BY event_domain ORDER BY event_domain") +
           ", refused " +
           r.q("SELECT entity_id || ':' || reason || '=' || count(*) FROM relay_sync_conflicts"
               " WHERE entity_type = 'relay_network_event' AND status = 'open' GROUP BY entity_id, reason"
               " ORDER BY entity_id, reason") +
           ", sync conflicts " +
           r.q("SELECT entity_type || ':' || reason || '=' || count(*) FROM relay_sync_conflicts"
               " WHERE entity_type <> 'relay_network_event' AND status = 'open' GROUP BY entity_type, reason"
               " ORDER BY entity_type, reason") +
           "\n";
  };
  // The rows of the first view that differs, on A and not on a replica and
  // the other way round (a few of each).
  auto viewDifference = [&] {
    auto rowsOf = [](const std::string& text) {
      std::set<std::string> out;
      for (size_t at = 0; at <= text.size();) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        out.insert(text.substr(at, end - at));
        at = end + 1;
      }
      return out;
    };
    std::string out;
    for (const auto& v : views()) {
      const auto onA = rowsOf(a_.q(v.sql));
      for (Relay* r : {&b_, &c_}) {
        const auto onR = rowsOf(r->q(v.sql));
        if (onR == onA) continue;
        int shown = 0;
        for (const auto& row : onA)
          if (!onR.contains(row) && shown++ < 5)
            out += v.name + " only on A, not " + r->name + ": " + row.substr(0, 200) + "\n";
        shown = 0;
        for (const auto& row : onR)
          if (!onA.contains(row) && shown++ < 5)
            out += v.name + " only on " + r->name + ": " + row.substr(0, 200) + "\n";
      }
      if (!out.empty()) return out;
    }
    return out;
  };
  ASSERT_EQ(diff, "") << "not converged within " << convergeLimit().count()
                      << " s of the load's end (or of B's resumption after it)\n"
                      << viewDifference() << eventLogCounts(a_) << eventLogCounts(b_) << eventLogCounts(c_)
                      << syncLines(a_) << syncLines(b_) << syncLines(c_);
  EXPECT_GT(answered.size(), 0u);

  // Every answered transfer is on all three once; an unanswered one is on all or none.
  auto amountsOn = [&](Relay& r) {
    std::map<int64_t, int> n;
    std::string rows = r.q("SELECT amount FROM ttx WHERE sender = '" + alice_.walletID + "'");
    for (size_t at = 0; at < rows.size();) {
      size_t end = rows.find(';', at);
      if (end == std::string::npos) end = rows.size();
      const std::string amount = rows.substr(at, end - at);
      if (amount.empty() || !std::isdigit(static_cast<unsigned char>(amount[0]))) {
        ADD_FAILURE() << r.name << ": transfers unreadable: " << rows.substr(0, 200);
        return n;
      }
      ++n[std::stoll(amount)];
      at = end + 1;
    }
    return n;
  };
  const auto onA = amountsOn(a_), onB = amountsOn(b_), onC = amountsOn(c_);
  auto countIn = [](const std::map<int64_t, int>& m, int64_t amount) {
    auto it = m.find(amount);
    return it == m.end() ? 0 : it->second;
  };
  int64_t lost = 0, doubled = 0, halfWritten = 0, unansweredCommitted = 0;
  for (int64_t amount : answered)
    for (const auto* m : {&onA, &onB, &onC}) {
      lost += countIn(*m, amount) == 0;
      doubled += countIn(*m, amount) > 1;
    }
  for (int64_t amount : unanswered) {
    const int a = countIn(onA, amount);
    unansweredCommitted += a > 0;
    doubled += a > 1;
    halfWritten += countIn(onB, amount) != a || countIn(onC, amount) != a;
  }
  std::cout << "three relay faults: unanswered transfers committed on all three: " << unansweredCommitted << std::endl;
  EXPECT_EQ(lost, 0) << "answered transfers missing on a relay";
  EXPECT_EQ(doubled, 0) << "transfers stored twice";
  EXPECT_EQ(halfWritten, 0) << "unanswered transfers on some relays only";
  // Nothing forged was taken, kept or served, and no forged call broke a relay.
  for (Relay* r : relays) {
    SCOPED_TRACE(r->name);
    for (const std::string& h : forgedHashes_)
      EXPECT_EQ(r->q("SELECT count(*) FROM system_chain_entries WHERE entry_hash = '" + h + "'"), "0");
    for (const std::string& h : forgedEvents_)
      EXPECT_EQ(r->q("SELECT count(*) FROM relay_event_log WHERE event_hash = '" + h + "'"), "0");
    EXPECT_EQ(r->q("SELECT count(*) FROM ledger_certificates WHERE certificate_hash LIKE 'forged%'"), "0");
    // Each document's digest, which the checksums hash, is its text's, whichever path wrote the row.
    EXPECT_EQ(r->q("SELECT (SELECT count(*) FROM ledger_certificates WHERE payload_md5 IS DISTINCT FROM"
                   " md5(payload::text)) + (SELECT count(*) FROM ledger_applied_txs WHERE payload_md5"
                   " IS DISTINCT FROM md5(payload::text))"),
              "0");
    EXPECT_EQ(r->q("SELECT status FROM network_nodes WHERE node_id = '" + a_.name + "'"), "active");
  }
  EXPECT_EQ(serverErrors_.load(), 0) << "a forged ledger commit answered " << serverError_;
  // Every genuine service change is on all three, and no copy of one.
  EXPECT_GT(serviceNames.size(), 0u);
  for (Relay* r : relays) {
    SCOPED_TRACE(r->name);
    for (const auto& [id, name] : serviceNames)
      EXPECT_EQ(r->q("SELECT name FROM service_registry_services WHERE service_id = '" + id + "'"), name) << id;
    EXPECT_EQ(r->q("SELECT count(*) FROM service_registry_services WHERE name = 'pwned'"), "0");
    EXPECT_EQ(r->q("SELECT count(*) FROM relay_sync_events WHERE payload_canonical_json::text LIKE '%pwned%'"
                   " OR payload_canonical_json ? 'forged_by'"),
              "0");
  }

  // Every cast answered 201 is on the chain once; every cast below its vote's
  // VOTE_FINALIZED is in the result, and none comes after it.
  EXPECT_GT(votesOpened.load(), 0);
  for (const auto& [vote, voter] : castsTaken)
    EXPECT_EQ(a_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_CAST'"
                   " AND payload_json -> 'cast' ->> 'vote_id' = '" + vote + "'"
                   " AND payload_json -> 'cast' ->> 'voter_id' = '" + voter + "'"),
              "1")
        << vote << " / " << voter;
  EXPECT_EQ(a_.q("SELECT count(*) FROM system_chain_entries f WHERE f.entry_type = 'VOTE_FINALIZED'"
                 " AND (f.payload_json -> 'result' ->> 'participating_power_units')::numeric IS DISTINCT FROM"
                 " (SELECT sum((c.payload_json -> 'cast' ->> 'power_units')::numeric) FROM system_chain_entries c"
                 "  WHERE c.entry_type = 'VOTE_CAST' AND c.revision < f.revision"
                 "  AND c.payload_json -> 'cast' ->> 'vote_id' = f.payload_json ->> 'vote_id')"),
            "0")
      << "a result leaves out a cast stored before it";
  EXPECT_EQ(a_.q("SELECT count(*) FROM system_chain_entries c JOIN system_chain_entries f"
                 " ON f.entry_type = 'VOTE_FINALIZED' AND f.payload_json ->> 'vote_id' = c.payload_json -> 'cast' ->> 'vote_id'"
                 " WHERE c.entry_type = 'VOTE_CAST' AND c.revision > f.revision"),
            "0")
      << "a cast stored after its vote's finalization";
  EXPECT_GT(a_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_FINALIZED'"), "0");
}

}  // namespace
}  // namespace meshd_test
