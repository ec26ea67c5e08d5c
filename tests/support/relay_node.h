// One relay of a multi-node test: its own database, node signing key, fixed
// loopback address and meshd process; and the signed headers of a call that
// one relay makes to another.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/traffic/outbound/node_key.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/db/testing/testing.h"
#include "support/meshd_db_fixture.h"
#include "support/peer_headers.h"

namespace meshd_test {

struct Relay {
  std::string name;
  int port = freeLoopbackPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::vector<uint8_t> seed;
  meshd::traffic::NodeSigningKey key;
  std::string keyFile;
  std::string dbURL;
  std::optional<platform::db::Pool> pool;
  std::unique_ptr<MeshdProcess> node;

  // prefix names the test: it starts the database's and the key file's names.
  Relay(std::string prefix, std::string n, uint8_t seedByte) : name(prefix + n), seed(32, seedByte) {
    key = std::move(*meshd::traffic::nodeKeyFromSeed(seed));
    keyFile = (std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + ".pem"))
                  .string();
    std::ofstream(keyFile) << *meshd::traffic::encodeNodeKeyPEM(seed);
  }
  Relay(const Relay&) = delete;
  ~Relay() {
    node.reset();
    std::filesystem::remove(keyFile);
  }

  // maxConns: the test's own connections to it (many clients need more).
  ::testing::AssertionResult database(int maxConns = platform::db::PoolOptions{}.max_conns) {
    auto u = platform::db::testing::freshDatabase(name);
    if (!u) return ::testing::AssertionFailure() << u.error().message();
    dbURL = *u;
    platform::db::PoolOptions options;
    options.max_conns = maxConns;
    auto p = platform::db::Pool::create(dbURL, options);
    if (!p) return ::testing::AssertionFailure() << p.error().message();
    pool.emplace(std::move(*p));
    return ::testing::AssertionSuccess();
  }
  void exec(const std::string& sql) {
    auto ctx = platform::Context().with_timeout(std::chrono::seconds(30));
    auto conn = pool->acquire(ctx);
    ASSERT_TRUE(conn) << conn.error().message();
    auto st = conn->exec_script(ctx, sql);
    ASSERT_TRUE(st) << st.error().message() << "\n" << sql;
  }
  std::string q(const std::string& sql) { return meshd::frame::test_support::rowsText(*pool, sql); }
  // meshd (or the given build of it) on the relay's database, address, base
  // URL and key, lattix as the verifier, with `extra` on top.
  ::testing::AssertionResult start(const std::map<std::string, std::string>& extra,
                                   const std::string& binary = "") {
    auto env = dbEnv(dbURL);
    env["MESHD_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    env["RELAY_PUBLIC_URL"] = url;
    env["RELAY_NODE_PRIVATE_KEY_FILE"] = keyFile;
    env["LATTIX_PATH"] = LATTIX_BINARY_PATH;
    env["MESHD_PQ_TIMEOUT_MS"] = "10000";
    env["RELAY_LEDGER_QUORUM_REQUIRED"] = "1";
    env["RELAY_PEER_CAPABILITY_PREWARM_ENABLED"] = "off";
    env["RELAY_OUTBOX_WORKER_INTERVAL"] = "25ms";
    for (const auto& [k, v] : extra) env[k] = v;
    node = binary.empty() ? std::make_unique<MeshdProcess>(env)
                          : std::make_unique<MeshdProcess>(env, MeshdProcess::Binary{binary});
    if (!node->start()) return ::testing::AssertionFailure() << "meshd did not start\n" << node->log();
    // The marker's writer starts with the sync event worker; with that off it never comes.
    if (auto w = env.find("RELAY_SYNC_EVENT_WORKER_ENABLED"); w == env.end() || w->second != "0")
      awaitStartupEvents();
    return ::testing::AssertionSuccess();
  }
  std::string peerID() const { return meshd::frame::stableRelayPeerID(url); }

 private:
  // A starting node writes its backfill markers into its sync log once: the
  // read-nonce one from its own worker, the zk ones (the subscription marker
  // last) from the sync event worker's first cycle. A test that reads the
  // log's last event or cursor must not race either.
  void awaitStartupEvents() {
    const std::string marker =
        "SELECT count(*) FROM relay_sync_events WHERE event_type = 'READ_NONCE_PROJECTION_BACKFILL_COMPLETE'";
    // Without the subscriptions table the zk markers are never written.
    const std::string zkMarker =
        "SELECT CASE WHEN to_regclass('zk_block_subscriptions') IS NULL THEN 1 ELSE (SELECT count(*)"
        " FROM relay_sync_events WHERE event_type = 'ZK_SUBSCRIPTION_BACKFILL_COMPLETE') END";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool readNonce = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!node->running()) return;
      // "0" only while a marker is still to come; an error means no log to write it into.
      if (!readNonce) readNonce = q(marker) != "0";
      if (readNonce && q(zkMarker) != "0") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
};

// A pull by the pull route that ran: one that met the node's own worker
// pulling that peer ("already_running", as at start or after a wakeup) is
// sent again once that pull is done.
inline Answer pullThatRan(MeshdProcess& node, const std::string& body) {
  Answer a;
  for (int attempt = 0; attempt < 100; ++attempt) {
    a = node.request("POST", "/network/relay/sync/pull", body, {{"Content-Type", "application/json"}});
    const std::string& text = a.body;
    if (a.status != 200 || text.find("\"already_running\"") == std::string::npos) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return a;
}

// The headers with which `from` signs a POST of body to path on `to`.
inline std::vector<std::pair<std::string, std::string>> signedPeerHeaders(const Relay& from, const Relay& to,
                                                                          const std::string& path,
                                                                          const std::string& body) {
  auto h =
      meshd::traffic::signPeerRequest(from.key.secretKey,
                                      {.peerID = from.peerID(),
                                       .receiverID = to.peerID(),
                                       .method = "POST",
                                       .pathAndQuery = path,
                                       .timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count(),
                                       .nonce = *meshd::traffic::newPeerRequestNonce()},
                                      body);
  EXPECT_TRUE(h) << h.error().message();
  return h ? peerProofHeaders(*h) : std::vector<std::pair<std::string, std::string>>{};
}

}  // namespace meshd_test
