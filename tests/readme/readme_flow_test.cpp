// What the README tells a newcomer, on a fresh data directory and port: start
// the node as scripts/run does, sign up two wallets whose keys lattix makes,
// receive the faucet grant, transfer, resend the transfer, read both balances
// and histories; then stop it and start it again on the same data. And what it
// tells a wallet developer and an operator: log in to the console with the
// token the start printed, send every example request of the README and find
// its answer's status and keys, and settle a used spend ticket as it says.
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
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/outbound/node_key.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/crypto/digest.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/meshd_process.h"
#include "support/peer_headers.h"
#include "support/tool_process.h"

namespace meshd_test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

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

std::string signDigestHex(const std::string& digestHex, const std::string& seedHex) {
  return text(at(lattix({"mldsa-sign-from-seed", digestHex, seedHex}), "signature_hex"));
}

// The hex signature of the SHA3-256 digest of a signing text.
std::string signText(const Wallet& w, const std::string& signing) {
  const auto digest = platform::crypto::sha3_256(signing);
  return signDigestHex(platform::crypto::hexEncode(platform::crypto::ByteView(digest.data(), digest.size())),
                       w.seedHex);
}

// One example of the README: the request line, the body as written and the
// answer's status with its text.
struct ReadmeExample {
  std::string request;  // "POST /wallet/signup"
  std::string body;
  int status = 0;
  std::string answer;
};

// The examples of one README section: each indented block that starts with a
// request line, its body up to the status line, and the answer after it.
std::vector<ReadmeExample> readmeExamples(const std::string& readme, std::string_view heading) {
  std::vector<ReadmeExample> out;
  size_t from = readme.find(std::string(heading) + "\n");
  if (from == std::string::npos) return out;
  size_t to = readme.find("\n## ", from + heading.size());
  std::istringstream in(readme.substr(from, to == std::string::npos ? std::string::npos : to - from));
  std::string line;
  ReadmeExample* cur = nullptr;
  bool inAnswer = false;
  while (std::getline(in, line)) {
    if (!line.starts_with("    ")) {
      cur = nullptr;
      continue;
    }
    const std::string t = line.substr(4);
    if (!cur && (t.starts_with("GET /") || t.starts_with("POST /"))) {
      out.push_back(ReadmeExample{t, "", 0, ""});
      cur = &out.back();
      inAnswer = false;
      continue;
    }
    if (!cur) continue;
    if (!inAnswer && t.size() > 4 && std::isdigit(static_cast<unsigned char>(t[0])) && t[3] == ' ') {
      cur->status = std::stoi(t.substr(0, 3));
      cur->answer = t.substr(4);
      inAnswer = true;
    } else if (inAnswer) {
      cur->answer += " " + t;
    } else {
      cur->body += " " + t;
    }
  }
  return out;
}

// The top-level keys of a JSON object as the README writes one: values may be
// placeholders such as <t> or {...}, "..." stands for more keys, and a key may
// stand without its value ("from_wallet_id", "to_wallet_id").
std::set<std::string> topLevelKeys(std::string_view s) {
  std::set<std::string> keys;
  int depth = 0;
  bool value = false;  // after the ":" of a key at the top level
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      if (depth == 1 && !value) keys.insert(std::string(s.substr(i + 1, j - i - 1)));
      if (depth == 1) value = false;
      i = j;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
      if (depth == 1) value = false;
    } else if (depth == 1 && c == ':') {
      value = true;
    } else if (depth == 1 && c == ',') {
      value = false;
    }
  }
  return keys;
}

std::string joined(const std::set<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out;
}

// The log lines at WARN or ERROR level.
std::vector<std::string> warnOrErrorLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find("level=WARN") != std::string::npos || line.find("level=ERROR") != std::string::npos)
      out.push_back(line);
  return out;
}

// A command's standard output.
std::string commandOutput(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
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

  Answer call(const std::string& method, const std::string& path, const Json& body = Json(),
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    platform::http::ClientRequest r;
    r.method = method;
    r.url = url_ + path;
    r.timeout = 30s;
    for (const auto& [k, v] : headers) r.headers.set(k, v);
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
    const std::string sig = signText(from, signing);
    return Json::obj({{"from_wallet_id", from.walletID},
                      {"to_wallet_id", to.walletID},
                      {"amount", amount9},
                      {"microtimestamputc", when},
                      {"signature", sig}});
  }

  // A signing time that fell out of the window before the request arrived: the
  // early check's 400, or the transfer route's own 403 without it.
  bool timestampRefused(const Answer& a) {
    const Json doc = json(a);
    const Json& e = at(doc, "error");
    return (a.status == 400 && text(at(e, "code")) == "INVALID_REQUEST" &&
            text(at(e, "reason")) == "microtimestamputc_window") ||
           (a.status == 403 && text(at(e, "code")) == "WALLET_TRANSFER_TIMESTAMP_INVALID");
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

  struct Request {
    Request(std::string m, std::string p, Json b, std::vector<std::pair<std::string, std::string>> h = {})
        : method(std::move(m)), path(std::move(p)), body(std::move(b)), headers(std::move(h)) {}
    std::string method, path;
    Json body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  using Builders = std::map<std::string, std::function<Request()>>;

  // Sends each README example in its order as its builder makes it: the body
  // sent has the keys the README's body shows, and the answer has the README's
  // status and every key it shows. `after` reads what later examples need.
  void sendExamples(const std::vector<ReadmeExample>& examples, const Builders& build,
                    const std::function<void(const ReadmeExample&, const Json&)>& after) {
    std::set<std::string> seen;
    for (const ReadmeExample& ex : examples) {
      SCOPED_TRACE(ex.request);
      auto step = build.find(ex.request);
      ASSERT_NE(step, build.end()) << "the README shows an example this test does not send: " << ex.request;
      seen.insert(ex.request);
      const Request r = step->second();
      if (r.method == "POST") {
        EXPECT_EQ(joined(topLevelKeys(platform::json::dump(r.body).value_or(""))),
                  joined(topLevelKeys(ex.body)));
      }
      Answer got = call(r.method, r.path, r.body, r.headers);
      if (timestampRefused(got)) {  // a busy machine: signed anew
        const Request again = step->second();
        got = call(again.method, again.path, again.body, again.headers);
      }
      const std::string shown = got.body.substr(0, 600);
      EXPECT_EQ(got.status, ex.status) << shown;
      const std::set<std::string> have = topLevelKeys(got.body);
      for (const auto& key : topLevelKeys(ex.answer))
        EXPECT_TRUE(have.count(key)) << "no \"" << key << "\" in " << shown << "\nkeys: " << joined(have);
      after(ex, json(got));
    }
    for (const auto& [request, fn] : build)
      EXPECT_TRUE(seen.count(request)) << "no README example of " << request;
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
  // A start that went as planned and sign-ups that succeeded log nothing an
  // operator must look at.
  for (const auto& line : warnOrErrorLines(run_->log())) {
    // A sanitizer build runs several times slower; its slow-route samples
    // measure the build, not the node.
    if (kSanitizedBuild && line.find("msg=\"relay slow route sample\"") != std::string::npos) continue;
    ADD_FAILURE() << "logged: " << line;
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
  startNode();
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
  const std::string token(meshd::frame::trimSpace(readAll(data_ + "/operator-token")));
  Answer login = call("POST", "/console/api/auth/verify", Json::obj({{"token", token}}));
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie = login.headers.get("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  const Answer money = call("GET", "/console/api/money", Json(), {{"Cookie", cookie}});
  ASSERT_EQ(money.status, 200) << money.body;
  Json safety;
  const Json moneyDoc = json(money);
  ASSERT_TRUE(at(moneyDoc, "cards").is_array()) << money.body.substr(0, 600);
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

  // meshctl doctor on this healthy relay: nothing broken, the lone relay's
  // sync WARNING listed as a warning, exit 0.
  ToolRun doctor = ToolProcess(MESHCTL_BINARY_PATH, {"doctor", "--url", url_}, {}).finish();
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  const Json report = doctor.json();
  EXPECT_EQ(text(at(report, "broken")), "[]") << doctor.out;
  EXPECT_EQ(text(at(at(at(report, "checks"), "supply_audit"), "verdict")), "ok") << doctor.out;
  EXPECT_EQ(text(at(at(at(report, "checks"), "readiness"), "verdict")), "ok") << doctor.out;

  // The router's own answers as the README gives them: 405 with what the path
  // takes, also under a wider GET route, and 404 for a path it does not serve.
  const Answer wrongMethod = call("GET", "/wallet/transfer");
  EXPECT_EQ(wrongMethod.status, 405) << wrongMethod.body;
  EXPECT_EQ(wrongMethod.headers.get("Allow"), "POST");
  EXPECT_EQ(wrongMethod.body, "Method Not Allowed\n");
  const Answer unknown = call("GET", "/no/such/path");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
}

TEST_F(ReadmeFlow, ConsoleLoginEveryExampleAndASettledTicket) {
  startNode();
  const std::string readme = readAll(std::string(MESHD_SOURCE_ROOT) + "/README.md");

  // The console: the start printed where the token is, readable by the owner only.
  const std::string log = run_->log();
  const std::string printed = "console: " + url_ + "/ (log in with the operator token in ";
  const size_t at0 = log.find(printed);
  ASSERT_NE(at0, std::string::npos) << log;
  const size_t pathFrom = at0 + printed.size();
  const std::string tokenPath = log.substr(pathFrom, log.find(')', pathFrom) - pathFrom);
  EXPECT_EQ(tokenPath, data_ + "/operator-token");
  struct stat st {};
  ASSERT_EQ(::stat(tokenPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token(meshd::frame::trimSpace(readAll(tokenPath)));
  ASSERT_GE(token.size(), 16u);
  EXPECT_EQ(text(at(json(call("GET", "/console/api/auth/challenge")), "configured")), "true");
  // The README's login: the token as the password, then the session cookie.
  Answer login = call("POST", "/console/api/auth/verify", Json::obj({{"token", token}}));
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(topLevelKeys(login.body), (std::set<std::string>{"csrf", "ok", "session_expires_at"}))
      << login.body;
  std::string cookie = login.headers.get("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_TRUE(cookie.starts_with("orvek_relay_admin=")) << cookie;
  const Answer dashboard = call("GET", "/console/api/dashboard", Json(), {{"Cookie", cookie}});
  ASSERT_EQ(dashboard.status, 200) << dashboard.body;
  Json relayWallet;
  const Json dashboardDoc = json(dashboard);
  ASSERT_TRUE(at(dashboardDoc, "cards").is_array()) << dashboard.body.substr(0, 600);
  for (const Json& c : at(dashboardDoc, "cards").as_array())
    if (text(at(c, "id")) == "relay_wallet") relayWallet = c;
  // The relay's own wallet is its node key's.
  const std::string relayWalletID = text(at(at(relayWallet, "metrics"), "wallet_id"));
  EXPECT_EQ(relayWalletID.size(), 32u) << text(relayWallet);
  EXPECT_NE(text(at(relayWallet, "status")), "UNKNOWN") << text(relayWallet);

  // Every example of the README's wallet route section, in its order.
  const auto examples = readmeExamples(readme, "## For wallet clients: every wallet route by example");
  ASSERT_GE(examples.size(), 20u);
  const Wallet alice = newWallet(), bob = newWallet(), delegate = newWallet();
  std::string txHash, leaseID, ticketID, operationID, dsrID;
  const std::string openOperation = "readme-open-" + std::to_string(nowMicro());
  const std::string useOperation = "readme-use-" + std::to_string(nowMicro());
  const std::string closeOperation = "readme-close-" + std::to_string(nowMicro());
  const std::string& a = alice.walletID;
  const Builders build = {
      {"POST /wallet/signup",
       [&] {
         return Request{"POST", "/wallet/signup",
                        Json::obj({{"wallet_id", a}, {"sign_public_key", alice.signKey}})};
       }},
      {"GET /wallet/<alice>/balance",
       [&] {
         return Request{"GET", "/wallet/" + a + "/balance", Json()};
       }},
      {"GET /wallet/balance?wallet_id=<alice>",
       [&] {
         return Request{"GET", "/wallet/balance?wallet_id=" + a, Json()};
       }},
      {"POST /wallet/balance",
       [&] {
         return Request{"POST", "/wallet/balance", Json::obj({{"wallet_id", a}})};
       }},
      {"GET /wallet/spendable-balance?wallet_id=<alice>",
       [&] {
         return Request{"GET", "/wallet/spendable-balance?wallet_id=" + a, Json()};
       }},
      {"GET /wallet/pubkey?wallet_id=<alice>",
       [&] {
         return Request{"GET", "/wallet/pubkey?wallet_id=" + a, Json()};
       }},
      {"GET /wallet/info?wallet_id=<alice>",
       [&] {
         return Request{"GET", "/wallet/info?wallet_id=" + a, Json()};
       }},
      {"POST /wallet/transfer",
       [&] {
         return Request{"POST", "/wallet/transfer", transferBody(alice, bob, "1.500000000", nowMicro())};
       }},
      {"POST /wallet/transfer/multiple",
       [&] {
         Json list = Json::array();
         list.push_back(transferBody(alice, bob, "0.250000000", nowMicro()));
         return Request{"POST", "/wallet/transfer/multiple", Json::obj({{"transfers", list}})};
       }},
      {"GET /wallet/transfer/status",
       [&] {
         return Request{"GET", "/wallet/transfer/status", Json()};
       }},
      {"GET /wallet/transfer/health",
       [&] {
         return Request{"GET", "/wallet/transfer/health", Json()};
       }},
      {"GET /wallet/<alice>/transactions",
       [&] {
         return Request{"GET", "/wallet/" + a + "/transactions", Json()};
       }},
      {"GET /wallet/transactions?wallet_id=<alice>&limit=10",
       [&] {
         return Request{"GET", "/wallet/transactions?wallet_id=" + a + "&limit=10", Json()};
       }},
      {"POST /wallet/session/budget/open",
       [&] {
         const int64_t t = nowMicro();
         const std::string signing =
             "QORv3|op=budget_open|wallet=" + a + "|lease_id=|operation_id=" + openOperation +
             "|amount_units=100000000|receiver=|microtimestamputc=" + std::to_string(t);
         return Request{"POST", "/wallet/session/budget/open",
                        Json::obj({{"wallet_id", a},
                                   {"amount_units", "100000000"},
                                   {"operation_id", openOperation},
                                   {"microtimestamputc", t},
                                   {"signature", signText(alice, signing)}})};
       }},
      {"POST /wallet/session/budget/ticket/use",
       [&] {
         const int64_t t = nowMicro();
         const std::string signing = "QORv3|op=budget_ticket_use|wallet=" + a + "|ticket_id=" + ticketID +
                                     "|operation_id=" + useOperation +
                                     "|microtimestamputc=" + std::to_string(t);
         return Request{"POST", "/wallet/session/budget/ticket/use",
                        Json::obj({{"ticket_id", ticketID},
                                   {"operation_id", useOperation},
                                   {"microtimestamputc", t},
                                   {"signature", signText(alice, signing)}})};
       }},
      {"GET /wallet/session/budget/status?wallet_id=<alice>",
       [&] {
         return Request{"GET", "/wallet/session/budget/status?wallet_id=" + a, Json()};
       }},
      {"GET /wallet/operation/<operation id>",
       [&] {
         return Request{"GET", "/wallet/operation/" + useOperation, Json()};
       }},
      {"POST /wallet/session/budget/close",
       [&] {
         const int64_t t = nowMicro();
         const std::string signing = "QORv3|op=budget_close|wallet=" + a + "|lease_id=" + leaseID +
                                     "|operation_id=" + closeOperation +
                                     "|microtimestamputc=" + std::to_string(t);
         return Request{"POST", "/wallet/session/budget/close",
                        Json::obj({{"lease_id", leaseID},
                                   {"operation_id", closeOperation},
                                   {"microtimestamputc", t},
                                   {"signature", signText(alice, signing)}})};
       }},
      {"POST /wallet/dsr/create",
       [&] {
         const int64_t t = nowMicro();
         const std::string signing =
             "QORv3|op=dsr_create|wallet=" + a + "|delegate_pubkey=" + delegate.signKey +
             "|created=" + std::to_string(t) +
             "|can_read=0|can_write=0|can_transfer=1|transfer_scope=whitelist|allowed_wallets=[\"" +
             bob.walletID +
             "\"]|tx_per_hour_limit=10|amount_per_hour_limit=null|single_tx_limit=2000000000|"
             "daily_limit=null";
         Json allowed = Json::array();
         allowed.push_back(bob.walletID);
         return Request{
             "POST", "/wallet/dsr/create",
             Json::obj({{"wallet_id", a},
                        {"delegate_pubkey", delegate.signKey},
                        {"created", t},
                        {"permissions",
                         Json::obj({{"can_read", false}, {"can_write", false}, {"can_transfer", true}})},
                        {"transfer_scope", "whitelist"},
                        {"allowed_wallets", allowed},
                        {"limits", Json::obj({{"tx_per_hour_limit", 10},
                                              {"amount_per_hour_limit", Json()},
                                              {"single_tx_limit", int64_t{2000000000}},
                                              {"daily_limit", Json()}})},
                        {"creation_signature", signText(alice, signing)}})};
       }},
      {"GET /wallet/dsr/list?wallet_id=<alice>",
       [&] {
         return Request{"GET", "/wallet/dsr/list?wallet_id=" + a, Json()};
       }},
      {"POST /wallet/dsr/update-status",
       [&] {
         const int64_t t = nowMicro();
         const std::string signing = a + "|" + dsrID + "|revoked|" + std::to_string(t);
         return Request{"POST", "/wallet/dsr/update-status",
                        Json::obj({{"wallet_id", a},
                                   {"dsr_id", std::stoll(dsrID.empty() ? "0" : dsrID)},
                                   {"status", "revoked"},
                                   {"updated", t},
                                   {"signature", signText(alice, signing)}})};
       }},
  };

  sendExamples(examples, build, [&](const ReadmeExample& ex, const Json& doc) {
    if (ex.request == "POST /wallet/transfer") txHash = text(at(doc, "tx_hash"));
    if (ex.request == "POST /wallet/session/budget/open") {
      leaseID = text(at(at(doc, "lease"), "lease_id"));
      ticketID = text(at(at(doc, "ticket"), "ticket_id"));
    }
    if (ex.request == "POST /wallet/dsr/create") dsrID = text(at(doc, "dsr_id"));
    if (ex.request == "POST /wallet/signup") signup(bob);
  });

  // The README's table of encodings: keys only as base64url, wallet signatures
  // as hex or base64url, a stale signing time refused before the route.
  const Wallet carol = newWallet();
  const std::string carolHex =
      text(at(lattix({"mldsa-public-key-from-seed", carol.seedHex}), "public_key_hex"));
  EXPECT_EQ(call("POST", "/wallet/signup",
                 Json::obj({{"wallet_id", carol.walletID}, {"sign_public_key", carolHex}}))
                .status,
            400);
  const Answer hexCoupon = call("POST", "/zk/coupon/create", Json::obj({{"public_key", carolHex}}));
  EXPECT_EQ(hexCoupon.status, 400) << hexCoupon.body;
  EXPECT_NE(hexCoupon.body.find("ZK_INVALID_REQUEST"), std::string::npos) << hexCoupon.body;
  Json b64 = transferBody(alice, bob, "0.010000000", nowMicro());
  b64["signature"] =
      meshd::frame::encodeBase64URLRaw(*platform::crypto::hexDecode(text(at(b64, "signature"))));
  EXPECT_EQ(call("POST", "/wallet/transfer", b64).status, 200);
  const Answer stale =
      call("POST", "/wallet/transfer", transferBody(alice, bob, "0.010000000", nowMicro() - 6000000));
  EXPECT_EQ(stale.status, 400) << stale.body;
  EXPECT_NE(stale.body.find("\"reason\":\"microtimestamputc_window\""), std::string::npos) << stale.body;
  {
    const int64_t t = nowMicro() - 6000000;
    const std::string signing =
        "QORv3|op=budget_open|wallet=" + a +
        "|lease_id=|operation_id=late|amount_units=1000|receiver=|microtimestamputc=" + std::to_string(t);
    const Answer late = call("POST", "/wallet/session/budget/open",
                             Json::obj({{"wallet_id", a},
                                        {"amount_units", "1000"},
                                        {"operation_id", "late"},
                                        {"microtimestamputc", t},
                                        {"signature", signText(alice, signing)}}));
    EXPECT_EQ(late.status, 403) << late.body;
    EXPECT_NE(late.body.find("WALLET_SIGNATURE_TIMESTAMP_INVALID"), std::string::npos) << late.body;
  }
  EXPECT_FALSE(ticketID.empty());

  // The used ticket's charge settles as the README says, with the node's own key.
  const std::string settle = std::string(MESHCTL_BINARY_PATH) + " devnet settle --relay-url '" + url_ +
                             "/' --key-file '" + data_ + "/node-key.pem'";
  const Json settled = platform::json::parse(commandOutput(settle)).value_or(Json());
  EXPECT_EQ(text(at(settled, "ok")), "true") << text(settled);
  EXPECT_EQ(text(at(settled, "status")), "applied") << text(settled);
  EXPECT_EQ(text(at(settled, "item_count")), "1") << text(settled);
  const Answer batches = call("GET", "/network/relay/settlement/batches");
  const Json batchList = json(batches);
  const Json& items = at(batchList, "items");
  ASSERT_TRUE(items.is_array() && !items.as_array().empty()) << batches.body;
  EXPECT_EQ(text(at(items.as_array()[0], "status")), "applied") << batches.body;
  // Nothing is left to settle: a second run finds an empty queue.
  const Json again = platform::json::parse(commandOutput(settle)).value_or(Json());
  EXPECT_EQ(text(at(again, "status")), "empty") << text(again);

  // The relay's own wallet received the charge, and the console's card shows it
  // (once its cached dashboard has expired).
  Json relayCard;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    const Json d = json(call("GET", "/console/api/dashboard", Json(), {{"Cookie", cookie}}));
    if (!at(d, "cards").is_array()) break;
    for (const Json& c : at(d, "cards").as_array())
      if (text(at(c, "id")) == "relay_wallet") relayCard = c;
    if (text(at(at(relayCard, "metrics"), "balance")) == "0.100000000") break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(text(at(relayCard, "status")), "OK") << text(relayCard);
  EXPECT_EQ(text(at(at(relayCard, "metrics"), "balance")), "0.100000000") << text(relayCard);
  EXPECT_EQ(text(at(at(relayCard, "metrics"), "wallet_id")), relayWalletID);
}

TEST_F(ReadmeFlow, EveryNonceExampleBuysAndTheEnrolledStorageNodeVerifies) {
  startNode();
  const std::string readme = readAll(std::string(MESHD_SOURCE_ROOT) + "/README.md");
  const auto buying = readmeExamples(readme, "## For wallet clients: buying storage nonces");
  const auto verifying = readmeExamples(readme, "## For storage servers: signing nonce verifies");
  ASSERT_EQ(buying.size(), 7u);
  ASSERT_EQ(verifying.size(), 1u);

  // A funded wallet, the storage server's wallet and the relay's own, as the README finds it.
  const Wallet alice = newWallet(), storage = newWallet();
  EXPECT_EQ(text(at(at(signup(alice), "faucet"), "status")), "granted");
  signup(storage);
  const std::string relay =
      text(at(json(call("GET", "/wallet/balance?wallet_id=" + alice.walletID)), "wallet_id"));
  ASSERT_EQ(relay.size(), 32u);

  // The storage node enrolled as the README says, its node key made from the wallet's seed.
  const std::string pgPort = std::string(meshd::frame::trimSpace(
      commandOutput("'" + std::string(MESHD_SOURCE_ROOT) + "/scripts/pg' port '" + data_ + "/pg'")));
  const auto storageSeed = *platform::crypto::hexDecode(storage.seedHex);
  auto storageKey = meshd::traffic::nodeKeyFromSeed(storageSeed);
  ASSERT_TRUE(storageKey) << storageKey.error().message();
  const std::string storageURL = "https://storage-1.example/";
  const std::string enrol = "ORVEK_CONFIRM_STORAGE_BOOTSTRAP=1 '" + std::string(ENROLLER_BINARY_PATH) +
                            "' storage-node --db-host 127.0.0.1 --db-port " + pgPort +
                            " --db-name meshd --db-user postgres --db-sslmode disable --owner-wallet-id " +
                            storage.walletID + " --node-wallet-id " + storage.walletID + " --sign-pubkey " +
                            meshd::frame::encodeBase64URLRaw(storageKey->publicKey) + " --base-url " +
                            storageURL + " 2>/dev/null";
  const Json enrolled = platform::json::parse(commandOutput(enrol)).value_or(Json());
  ASSERT_EQ(text(at(at(enrolled, "result"), "status")), "active") << text(enrolled);

  // One nonce body as the README shows it, its two legs signed over the plain text.
  const std::string tag = std::to_string(nowMicro());
  auto item = [&](const std::string& op, const std::string& fee, const std::string& nonceID, Json extra) {
    const int64_t t = nowMicro();
    auto leg = [&](const std::string& receiver) {
      return signText(alice, "QORv3|op=" + op + "|sender=" + alice.walletID + "|receiver=" + receiver +
                                 "|amount=" + fee + "|microtimestamputc=" + std::to_string(t) + "|memo=");
    };
    Json b = std::move(extra);
    b["wallet_id"] = alice.walletID;
    b["server_wallet_id"] = storage.walletID;
    b["relay_wallet_id"] = relay;
    b["nonce_id"] = nonceID;
    b["microtimestamputc"] = t;
    b["memo"] = "";
    b["sign"] = leg(storage.walletID);
    b["sign_relay"] = leg(relay);
    return b;
  };
  auto single = [&](const std::string& path, const std::string& op, const std::string& fee,
                    const std::string& nonceID, Json extra = Json::object()) {
    return [=] { return Request{"POST", path, item(op, fee, nonceID, extra)}; };
  };
  const std::string readNonce = "readme-read-" + tag;
  int batchRun = 0;  // a batch signed anew gets new nonce ids
  const Builders buy = {
      {"POST /wallet/nonce/read", single("/wallet/nonce/read", "nonce_read", "0.000001000", readNonce)},
      {"POST /wallet/nonce/read/batch", single("/wallet/nonce/read/batch", "nonce_read_batch", "0.000004000",
                                               "readme-read4-" + tag, Json::obj({{"blocks_count", 4}}))},
      {"POST /wallet/nonce/write",
       single("/wallet/nonce/write", "storage_write", "0.000010000", "readme-write-" + tag)},
      {"POST /wallet/nonce/append", single("/wallet/nonce/append", "nonce_append", "0.000010000",
                                           "readme-append-" + tag, Json::obj({{"total_bytes", 4096}}))},
      {"POST /wallet/nonce/append/batch",
       single("/wallet/nonce/append/batch", "nonce_append_batch", "0.000020000", "readme-append2-" + tag,
              Json::obj({{"blocks_count", 2}, {"total_bytes", 8192}, {"records_count", 2}}))},
      {"POST /batch/wallet/nonce/read",
       [&] {
         const std::string n = std::to_string(++batchRun);
         Json items = Json::array();
         items.push_back(item("nonce_read", "0.000001000", "readme-batch-a" + n + "-" + tag,
                              Json::obj({{"id", "first"}})));
         items.push_back(item("nonce_read_batch", "0.000002000", "readme-batch-b" + n + "-" + tag,
                              Json::obj({{"id", "second"}, {"blocks_count", 2}})));
         return Request{"POST", "/batch/wallet/nonce/read", Json::obj({{"items", items}})};
       }},
      {"POST /batch/wallet/nonce/write",
       [&] {
         const std::string n = std::to_string(++batchRun);
         Json items = Json::array();
         items.push_back(
             item("storage_write", "0.000010000", "readme-batch-w" + n + "-" + tag, Json::obj({{"id", 1}})));
         return Request{"POST", "/batch/wallet/nonce/write", Json::obj({{"items", items}})};
       }},
  };
  int64_t paidUnits = 0;
  sendExamples(buying, buy, [&](const ReadmeExample& ex, const Json& doc) {
    std::vector<Json> bought;
    if (at(doc, "results").is_array()) {
      for (const Json& r : at(doc, "results").as_array()) {
        EXPECT_EQ(text(at(r, "success")), "true") << text(r);
        bought.push_back(at(r, "data"));
      }
    } else {
      bought.push_back(doc);
    }
    for (const Json& d : bought) {
      EXPECT_EQ(text(at(d, "status")), "ok") << ex.request << " " << text(d);
      EXPECT_EQ(text(at(d, "finality")), "certified") << ex.request << " " << text(d);
      const Json& fees = at(d, "fees");
      for (const char* leg : {"server", "relay"}) {
        auto units = meshd::frame::decimal9ToUnitsString(text(at(fees, leg)));
        if (units) paidUnits += std::stoll(*units);
      }
    }
  });
  // Each answer's fees left the payer once: 10 QOR of the faucet less all of them.
  int64_t balance = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    balance = std::stoll("0" + balanceUnits(alice));
    if (balance == 10'000'000'000 - paidUnits) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GT(paidUnits, 0);
  EXPECT_EQ(balance, 10'000'000'000 - paidUnits);
  // The storage wallet received its legs: half of every fee.
  EXPECT_EQ(std::stoll("0" + balanceUnits(storage)), 10'000'000'000 + paidUnits / 2);

  // The verify of the read nonce, signed by the enrolled node for this relay.
  auto verify = [&] {
    Json blocks = Json::array();
    blocks.push_back("0000000000000001");
    const Json body = Json::obj({{"nonce_id", readNonce}, {"scope", "read"}, {"block_ids", blocks}});
    const std::string bytes = platform::json::dump(body).value_or("");
    auto signed_ = meshd::traffic::signPeerRequest(storageSeed,
                                                   {.peerID = meshd::frame::stableRelayPeerID(storageURL),
                                                    .receiverID = meshd::frame::stableRelayPeerID(url_ + "/"),
                                                    .method = "POST",
                                                    .pathAndQuery = "/wallet/nonce/verify",
                                                    .timestamp = nowMicro() / 1'000'000,
                                                    .nonce = *meshd::traffic::newPeerRequestNonce()},
                                                   bytes);
    EXPECT_TRUE(signed_) << signed_.error().message();
    auto headers = peerProofHeaders(*signed_);
    return Request{"POST", "/wallet/nonce/verify", body, headers};
  };
  sendExamples(verifying, {{"POST /wallet/nonce/verify", verify}}, [](const ReadmeExample&, const Json&) {});
  // Consumed: the same verify again finds no nonce, here or at a peer.
  const Request again = verify();
  const Answer used = call(again.method, again.path, again.body, again.headers);
  EXPECT_EQ(used.status, 404) << used.body;
  EXPECT_EQ(text(at(at(json(used), "error"), "code")), "NONCE_INVALID") << used.body;
}

}  // namespace
}  // namespace meshd_test
