// What the README tells a newcomer, on a fresh data directory and port: start
// the node as scripts/run does, sign up two wallets whose keys lattix makes,
// receive the faucet grant, transfer, resend the transfer, read both balances
// and histories; then stop it and start it again on the same data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/encoding.h"
#include "platform/crypto/digest.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/meshd_process.h"
#include "support/tool_process.h"

namespace meshd_test {
namespace {

using platform::json::Json;
using namespace std::chrono_literals;

const Json& at(const Json& v, std::string_view key) {
  static const Json none;
  const Json* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : none;
}

std::string text(const Json& v) {
  if (v.is_string()) return v.as_string();
  return platform::json::dump(v).value_or("");
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One lattix command's JSON answer.
Json lattix(const std::vector<std::string>& args) {
  std::string cmd = LATTIX_BINARY_PATH;
  for (const auto& a : args) cmd += " '" + a + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return platform::json::parse(out).value_or(Json());
}

// A wallet as a client makes one: a random seed, the key and id lattix derives.
struct Wallet {
  std::string seedHex, signKey, walletID;
};

Wallet newWallet() {
  Wallet w;
  w.seedHex = platform::crypto::hexEncode(*platform::crypto::randomBytes(32));
  const std::string pkHex = text(at(lattix({"mldsa-public-key-from-seed", w.seedHex}), "public_key_hex"));
  w.signKey = meshd::frame::encodeBase64URLRaw(*platform::crypto::hexDecode(pkHex));
  w.walletID = text(at(lattix({"wallet-id-from-sign-public", pkHex}), "wallet_id"));
  return w;
}

int64_t nowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// scripts/run in its own process group, its standard error in a file.
class RunScript {
 public:
  RunScript(std::string dataDir, int port) : data_(std::move(dataDir)), port_(port) {}
  ~RunScript() { stop(); }

  bool start() {
    log_ = data_ + ".log";
    const size_t from = log().size();  // an earlier start wrote to the same log
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string root = MESHD_SOURCE_ROOT;
      ::setenv("MESHD_DATA_DIR", data_.c_str(), 1);
      ::setenv("MESHD_LISTEN", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
      ::setenv("MESHD_RUN_BUILD", "0", 1);
      ::setenv("MESHD_BUILD_DIR", MESHD_BUILD_ROOT, 1);
      ::unsetenv("LATTIX_PATH");
      const std::string script = root + "/scripts/run";
      ::execl(script.c_str(), script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    // The first start makes a database cluster and the schema: give it time on a busy machine.
    const auto until = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < until) {
      if (log().find("meshd on http://", from) != std::string::npos) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Ctrl-C's signal; the script stops meshd and its database. -1 when it did not end.
  int stop() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGINT);
    const auto until = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::system(
        ("'" + std::string(MESHD_SOURCE_ROOT) + "/scripts/pg' stop '" + data_ + "/pg' >/dev/null 2>&1")
            .c_str());
    return -1;
  }

  std::string log() const { return readAll(log_); }

 private:
  std::string data_;
  int port_;
  std::string log_;
  pid_t pid_ = -1;
};

class ReadmeFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/meshd-readme.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    data_ = tmpl;
    // As a checkout's .local would be: reachable by the database server's user.
    ::chmod(tmpl, 0755);
    port_ = freeLoopbackPort();
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    run_.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
    std::filesystem::remove(data_ + ".log", ec);
  }

  void startNode() {
    run_ = std::make_unique<RunScript>(data_, port_);
    ASSERT_TRUE(run_->start()) << run_->log();
  }

  Answer call(const std::string& method, const std::string& path, const Json& body = Json()) {
    platform::http::ClientRequest r;
    r.method = method;
    r.url = url_ + path;
    r.timeout = 30s;
    if (!body.is_null()) {
      r.body = platform::json::dump(body).value_or("");
      r.headers.set("Content-Type", "application/json");
    }
    auto a = client_.do_request(r);
    if (!a) return Answer{0, {}, a.error().message()};
    return Answer{a->status, a->headers, a->body};
  }
  Json json(const Answer& a) { return platform::json::parse(a.body).value_or(Json()); }

  Json signup(const Wallet& w) {
    Answer a = call("POST", "/wallet/signup",
                    Json::obj({{"wallet_id", w.walletID}, {"sign_public_key", w.signKey}}));
    EXPECT_EQ(a.status, 200) << a.body;
    return json(a);
  }

  std::string balanceUnits(const Wallet& w) {
    Answer a = call("GET", "/wallet/" + w.walletID + "/balance");
    EXPECT_EQ(a.status, 200) << a.body;
    return text(at(at(json(a), "balance"), "total_units"));
  }

  Json history(const Wallet& w) {
    Answer a = call("GET", "/wallet/" + w.walletID + "/transactions");
    EXPECT_EQ(a.status, 200) << a.body;
    return json(a);
  }

  // The README's transfer body: the signing text's SHA3-256 digest signed by lattix.
  Json transferBody(const Wallet& from, const Wallet& to, const std::string& amount9, int64_t when) {
    const std::string signing = "QORv3|op=transfer|sender=" + from.walletID + "|receiver=" + to.walletID +
                                "|amount=" + amount9 + "|microtimestamputc=" + std::to_string(when) +
                                "|memo=";
    const auto digest = platform::crypto::sha3_256(signing);
    const std::string sig =
        text(at(lattix({"mldsa-sign-from-seed",
                        platform::crypto::hexEncode(platform::crypto::ByteView(digest.data(), digest.size())),
                        from.seedHex}),
                "signature_hex"));
    return Json::obj({{"from_wallet_id", from.walletID},
                      {"to_wallet_id", to.walletID},
                      {"amount", amount9},
                      {"microtimestamputc", when},
                      {"signature", sig}});
  }

  bool timestampRefused(const Answer& a) {
    return a.status == 403 && text(at(at(json(a), "error"), "code")) == "WALLET_TRANSFER_TIMESTAMP_INVALID";
  }

  // A newly signed transfer; signed again (a new one) when a busy machine let
  // its signing time fall out of the window before it arrived.
  Answer sendFresh(const Wallet& from, const Wallet& to, const std::string& amount9, Json& body) {
    Answer a;
    for (int attempt = 0; attempt < 3; ++attempt) {
      body = transferBody(from, to, amount9, nowMicro());
      a = call("POST", "/wallet/transfer", body);
      if (!timestampRefused(a)) break;
    }
    return a;
  }

  // The history items that carry the hash.
  static int countHash(const Json& doc, const std::string& hash) {
    const std::string body = platform::json::dump(doc).value_or("");
    int n = 0;
    for (size_t p = body.find(hash); p != std::string::npos; p = body.find(hash, p + hash.size())) ++n;
    return n;
  }

  platform::http::Client client_;
  std::string data_, url_;
  int port_ = 0;
  std::unique_ptr<RunScript> run_;
};

TEST_F(ReadmeFlow, AFreshNodeGrantsTransfersAndKeepsItsDataAcrossRestarts) {
  startNode();

  // What the first start made, kept private.
  for (const char* file : {"node-key.pem", "faucet-wallet.json", "faucet-wallet.password"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data_ + "/" + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  const std::string key = readAll(data_ + "/node-key.pem");
  EXPECT_NE(key.find("BEGIN PRIVATE KEY"), std::string::npos);
  const Json faucetFile = platform::json::parse(readAll(data_ + "/faucet-wallet.json")).value_or(Json());
  EXPECT_FALSE(text(at(faucetFile, "sealed_seed")).empty());
  EXPECT_EQ(at(faucetFile, "seed_hex"), Json());

  // A status read while the configuration was being activated is kept for the
  // error cache's few seconds: a user who is told BROKEN then asks again.
  Answer status = call("GET", "/network/relay/faucet/status");
  for (auto until = std::chrono::steady_clock::now() + 30s;
       text(at(json(status), "status")) != "OK" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    status = call("GET", "/network/relay/faucet/status");
  }
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(text(at(json(status), "status")), "OK") << status.body;

  const Wallet alice = newWallet(), bob = newWallet();
  ASSERT_EQ(alice.walletID.size(), 32u);
  for (const Wallet* w : {&alice, &bob}) {
    Json s = signup(*w);
    EXPECT_EQ(text(at(s, "registered")), "created") << text(s);
    EXPECT_EQ(text(at(at(s, "faucet"), "status")), "granted") << text(s);
    EXPECT_EQ(text(at(at(s, "faucet"), "amount")), "10.000000000") << text(s);
    EXPECT_EQ(text(at(s, "finality")), "certified") << text(s);
  }
  // A second sign-up is answered with the first grant, not a second one.
  Json again = signup(alice);
  EXPECT_EQ(text(at(again, "registered")), "existing");
  EXPECT_EQ(text(at(again, "duplicate_noop")), "true") << text(again);
  EXPECT_EQ(balanceUnits(alice), "10000000000");
  EXPECT_EQ(balanceUnits(bob), "10000000000");

  Json body;
  Answer sent = sendFresh(alice, bob, "1.500000000", body);
  ASSERT_EQ(sent.status, 200) << sent.body;
  const Json done = json(sent);
  EXPECT_EQ(text(at(done, "status")), "ok_final") << sent.body;
  const std::string hash = text(at(done, "tx_hash"));
  ASSERT_FALSE(hash.empty()) << sent.body;

  // The same body again within the window: a replay of the first, no second movement.
  // (On a machine so busy that the window has passed, the resend is refused
  // instead; either way nothing moves again.)
  Answer resent = call("POST", "/wallet/transfer", body);
  if (!timestampRefused(resent)) {
    EXPECT_EQ(resent.status, 200) << resent.body;
    EXPECT_EQ(text(at(json(resent), "tx_hash")), hash) << resent.body;
  }

  EXPECT_EQ(balanceUnits(alice), "8500000000");
  EXPECT_EQ(balanceUnits(bob), "11500000000");
  EXPECT_EQ(countHash(history(alice), hash), 1) << text(history(alice));
  EXPECT_EQ(countHash(history(bob), hash), 1) << text(history(bob));

  // A wrong signature is refused and moves nothing.
  Json forged = transferBody(alice, bob, "1.000000000", nowMicro());
  forged["amount"] = "2.000000000";
  Answer refused = call("POST", "/wallet/transfer", forged);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(text(at(at(json(refused), "error"), "code")), "WALLET_SIGNATURE_INVALID") << refused.body;

  // Later starts reuse what the first made.
  EXPECT_EQ(run_->stop(), 130) << run_->log();
  startNode();
  EXPECT_EQ(readAll(data_ + "/node-key.pem"), key);
  EXPECT_EQ(balanceUnits(alice), "8500000000");
  EXPECT_EQ(balanceUnits(bob), "11500000000");
  Json second;
  Answer more = sendFresh(bob, alice, "0.500000000", second);
  EXPECT_EQ(more.status, 200) << more.body;
  EXPECT_EQ(balanceUnits(alice), "9000000000");
  EXPECT_EQ(balanceUnits(bob), "11000000000");
  const Wallet carol = newWallet();
  EXPECT_EQ(text(at(at(signup(carol), "faucet"), "status")), "granted");
}

// What the scripts/run node says of itself, each field beside what the node
// did: the grant a sign-up received, the transfer it applied, its one relay.
TEST_F(ReadmeFlow, StatusFieldsSayWhatTheNodeDoes) {
  constexpr const char* kToken = "status-fields-operator-token";
  ::setenv("RELAY_ADMIN_TOKEN", kToken, 1);
  startNode();
  ::unsetenv("RELAY_ADMIN_TOKEN");
  for (auto until = std::chrono::steady_clock::now() + 30s;
       text(at(json(call("GET", "/network/relay/faucet/status")), "status")) != "OK" &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(500ms);

  // What the node does.
  const Wallet alice = newWallet(), bob = newWallet();
  const Json granted = at(signup(alice), "faucet");
  ASSERT_EQ(text(at(granted, "status")), "granted") << text(granted);
  (void)signup(bob);
  Json body;
  Answer sent = sendFresh(alice, bob, "1.000000000", body);
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_EQ(text(at(json(sent), "status")), "ok_final") << sent.body;

  // What it says.
  const Json faucet = json(call("GET", "/network/relay/faucet/status"));
  const Json balance = at(json(call("GET", "/wallet/" + alice.walletID + "/balance")), "ledger");
  platform::http::ClientRequest login;
  login.method = "POST";
  login.url = url_ + "/console/api/auth/verify";
  login.body = std::string("{\"password\":\"") + kToken + "\"}";
  login.headers.set("Content-Type", "application/json");
  auto session = client_.do_request(login);
  ASSERT_TRUE(session && session->status == 200) << (session ? session->body : session.error().message());
  platform::http::ClientRequest money;
  money.method = "GET";
  money.url = url_ + "/console/api/money";
  const std::string cookie = session->headers.get("Set-Cookie");
  money.headers.set("Cookie", cookie.substr(0, cookie.find(';')));
  auto moneyView = client_.do_request(money);
  ASSERT_TRUE(moneyView && moneyView->status == 200) << (moneyView ? moneyView->body : "");
  Json safety;
  const Json moneyDoc = platform::json::parse(moneyView->body).value_or(Json());
  for (const Json& card : at(moneyDoc, "cards").as_array())
    if (text(at(card, "id")) == "financial_safety") safety = at(card, "metrics");
  ToolRun ledger = ToolProcess(MESHCTL_BINARY_PATH, {"ledger", "status", "--url", url_}, {}).finish();
  ASSERT_EQ(ledger.status, 0) << ledger.err;
  const Json ledgerStatus = ledger.json();

  struct Field {
    const char* name;
    Json said, want;
  } fields[] = {
      {"faucet status grant_amount", at(faucet, "grant_amount"), at(granted, "amount")},
      {"faucet status grant_amount_units", at(faucet, "grant_amount_units"), Json("10000000000")},
      {"balance writes_enabled", at(balance, "writes_enabled"), Json(true)},
      {"balance write_mode", at(balance, "write_mode"), Json("certified_ledger")},
      {"console money ledger_writes", at(safety, "ledger_writes"), Json(true)},
      {"ledger status mode", at(ledgerStatus, "mode"), Json("quorum-finality-production")},
      {"ledger status writes_applied_to_money", at(ledgerStatus, "writes_applied_to_money"), Json(true)},
      {"ledger status configured_relays", at(ledgerStatus, "configured_relays"), Json(1)},
  };
  for (const auto& f : fields) EXPECT_EQ(text(f.said), text(f.want)) << f.name;
}

}  // namespace
}  // namespace meshd_test
