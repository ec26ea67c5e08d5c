// A fake service agent on loopback HTTPS, for the service registry's agent
// checks: a throwaway CA (made with the openssl command) signs a certificate
// for the agent's host name, and a thread answers the three well-known
// documents, signing its challenge with the agent's ML-DSA-65 key through
// lattix's library. Each answer can be swapped for a test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace meshd_test {

// An ML-DSA-65 key from a seed byte; signs raw texts (no digest first).
struct RawSigner {
  std::vector<std::uint8_t> pk = std::vector<std::uint8_t>(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  std::vector<std::uint8_t> sk = std::vector<std::uint8_t>(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  std::string walletID;

  // Everything follows from the seed byte, so two signers made from the same byte share keys and
  // wallet id.
  explicit RawSigner(std::uint8_t seedByte) {
    std::vector<std::uint8_t> seed(QOR_PQ_MLDSA65_SEED_BYTES, seedByte);
    EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data()), 0);
    // The call fills a 33-byte buffer, but walletID takes the first 32 bytes only; the last one
    // stays out of the string.
    std::uint8_t id[33] = {};
    EXPECT_EQ(qor_pq_wallet_id_from_canonical_sign_public_key(pk.data(), pk.size(), id), 0);
    walletID.assign(reinterpret_cast<const char*>(id), 32);
  }
  // Base64url without padding: three bytes become four characters, a leftover byte two, and two
  // leftover bytes three. The single byte 0xFF gives 63 and then 48, which is "_w". An empty input
  // gives an empty string.
  static std::string b64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around to a huge number for inputs
    // shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
      uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
    }
    if (i + 1 == bytes.size()) {
      uint32_t n = bytes[i] << 16;
      out.push_back(kAlphabet[(n >> 18) & 63]);
      out.push_back(kAlphabet[(n >> 12) & 63]);
    } else if (i + 2 == bytes.size()) {
      uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
      out.push_back(kAlphabet[(n >> 18) & 63]);
      out.push_back(kAlphabet[(n >> 12) & 63]);
      out.push_back(kAlphabet[(n >> 6) & 63]);
    }
    return out;
  }
  std::string pub() const { return b64(pk); }
  // Signs the bytes of the text as they stand. The buffer starts at the full signature size and is
  // cut to the length the library reports before encoding.
  std::string sign(const std::string& text) const {
    std::vector<std::uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
    size_t len = sig.size();
    EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size(), sk.data(), sig.data(), &len),
              0);
    sig.resize(len);
    return b64(sig);
  }
};

// The path is the request target as sent, so a query would still be attached to it. The body keeps
// its default value when the request has none or when it does not parse as JSON.
struct AgentRequest {
  std::string method, path;
  platform::json::Json body;
};

struct AgentAnswer {
  int status = 200;
  std::string body;
};

// Call makeCertificates first and start second, since start loads the files the former writes.
// From then on one thread accepts connections and each connection gets a worker thread. The names,
// the override and the recorded requests may be changed or read at any time, because they are
// shared under mu_.
class FakeServiceAgent {
 public:
  // The answer to a request, or nothing for the default one.
  using Override = std::function<std::optional<AgentAnswer>(const AgentRequest&)>;

  // The key is kept by reference, so the signer must outlive the agent.
  FakeServiceAgent(std::string host, const RawSigner& key) : host_(std::move(host)), key_(key) {}

  // The CA and the agent's certificate under a fresh directory; false when openssl failed.
  bool makeCertificates() {
    // The process id and the object's address keep test processes running side by side, and
    // several agents in one process, out of each other's files.
    dir_ = (std::filesystem::temp_directory_path() / ("fake_agent_" + std::to_string(::getpid()) + "_" +
                                                      std::to_string(reinterpret_cast<uintptr_t>(this))))
               .string();
    std::filesystem::create_directories(dir_);
    const std::string d = dir_;
    // The steps are chained with &&, so the first failure stops the rest and shows in the exit
    // status. The CA comes first, then the agent's key and request, then the extension file, and
    // last the signing, which needs all of them. The host name goes into subjectAltName because
    // TLS clients match the name against that entry.
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
        "/CN=test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " -keyout ca.key -out ca.pem >/dev/null 2>&1"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
        host_ +
        " -keyout leaf.key -out leaf.csr >/dev/null 2>&1"
        " && printf 'subjectAltName=DNS:" +
        host_ +
        "\\nbasicConstraints=CA:FALSE\\n' > ext.cnf"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out leaf.pem"
        " -extfile ext.cnf >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  std::string caFile() const { return dir_ + "/ca.pem"; }

  // A missing or unreadable certificate or key file, or a failed bind, throws from these calls
  // instead of returning false.
  bool start() {
    ssl_.use_certificate_chain_file(dir_ + "/leaf.pem");
    ssl_.use_private_key_file(dir_ + "/leaf.key", boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    // Port 0 asks the system for a free port. It is read back before the thread starts, so port()
    // and baseURL() are right as soon as start returns.
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  int port() const { return port_; }
  std::string baseURL() const { return "https://" + host_ + ":" + std::to_string(port_); }

  // What the health document names.
  void describe(std::string serviceID, std::string apiProfile, std::string version) {
    std::lock_guard lock(mu_);
    serviceID_ = std::move(serviceID);
    apiProfile_ = std::move(apiProfile);
    version_ = std::move(version);
  }
  void setAgentID(std::string id) {
    std::lock_guard lock(mu_);
    agentID_ = std::move(id);
  }
  // Applies to requests answered from now on; one already being answered keeps the copy it took.
  // An empty function brings the default answers back.
  void override(Override o) {
    std::lock_guard lock(mu_);
    override_ = std::move(o);
  }
  std::vector<AgentRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void clearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

  // The order matters. Shutting down the listening socket wakes the blocked accept, and joining
  // the accept thread first means workers_ can no longer grow while it is walked. The workers are
  // joined before the members they use are destroyed.
  ~FakeServiceAgent() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  static std::string jsonText(const platform::json::Json& v) {
    return platform::json::dump(v).value_or("{}");
  }

  // Records the request before choosing an answer, so requests() also shows those that an override
  // answered or that end in a 404.
  AgentAnswer answer(const AgentRequest& r) {
    using platform::json::Json;
    // Copies are taken under the lock and used after it is released. An override can therefore
    // block or call requests() without holding up the other workers.
    Override o;
    std::string serviceID, profile, version, agentID;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      o = override_;
      serviceID = serviceID_;
      profile = apiProfile_;
      version = version_;
      agentID = agentID_;
    }
    // An override that returns nothing for a request lets it fall through to the default answers
    // below.
    if (o) {
      if (auto a = o(r)) return *a;
    }
    if (r.path == "/.well-known/orvek/service-health")
      return {
          200,
          jsonText(Json::obj({{"service_id", serviceID}, {"api_profile", profile}, {"version", version}}))};
    if (r.path == "/.well-known/orvek/service-challenge") {
      // A missing field, or one that is not a string, counts as empty text, so the challenge is
      // still signed and answered.
      auto text = [&](const char* k) {
        const Json* v = r.body.find(k);
        return v && v->is_string() ? v->as_string() : std::string();
      };
      const std::string challengeID = text("challenge_id");
      // The labels and their order are part of what is signed, so the checking side must build the
      // same text. Agent "a1", challenge "c1", nonce "n1" and expires_at "99" give
      // "QORv3|service_health_challenge|agent_id=a1|challenge_id=c1|nonce=n1|ts=99".
      const std::string signing = "QORv3|service_health_challenge|agent_id=" + agentID +
                                  "|challenge_id=" + challengeID + "|nonce=" + text("nonce") +
                                  "|ts=" + text("expires_at");
      return {200, jsonText(Json::obj({{"agent_id", agentID},
                                       {"challenge_id", challengeID},
                                       {"signature", key_.sign(signing)}}))};
    }
    if (r.path == "/.well-known/orvek/service-test") return {200, "{\"ok\":true}"};
    return {404, "{}"};
  }

  // Serves one request and closes. A failed handshake or an incomplete head ends the connection
  // with nothing recorded.
  void handle(boost::asio::ip::tcp::socket socket) {
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    boost::system::error_code ec;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls(std::move(socket), ssl_);
    tls.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::asio::streambuf buf;
    // The count runs through the blank line, but the buffer may already hold more. With a head of
    // 120 bytes and 150 read, the last 30 are the start of the body.
    size_t headEnd = boost::asio::read_until(tls, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string all(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    std::string head = all.substr(0, headEnd);
    std::string body = all.substr(headEnd);
    AgentRequest r;
    // "POST /x HTTP/1.1" is cut at its first space for the method, then at the next one for the
    // path "/x".
    r.method = head.substr(0, head.find(' '));
    r.path = head.substr(head.find(' ') + 1);
    r.path = r.path.substr(0, r.path.find(' '));
    size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(name); at != std::string::npos)
        length = std::stoul(head.substr(at + std::strlen(name)));
    }
    // If the client stops early, what has arrived is kept and the request is still recorded and
    // answered.
    while (body.size() < length) {
      char chunk[4096];
      size_t n = tls.read_some(boost::asio::buffer(chunk), ec);
      if (ec) break;
      body.append(chunk, n);
    }
    if (!body.empty()) {
      if (auto j = platform::json::parse(body)) r.body = *j;
    }
    AgentAnswer a = answer(r);
    // Clients go by the status number, so the reason phrase is a filler. The length and
    // "Connection: close" tell the client where the answer ends and that no second request is
    // read.
    std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                      " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
    boost::asio::write(tls, boost::asio::buffer(out), ec);
    tls.shutdown(ec);
  }

  // Runs on thread_ until accept fails, which the destructor brings about by shutting the socket
  // down.
  void serve() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      // One thread per connection: the challenge and test calls come together.
      std::lock_guard lock(mu_);
      // The lambda is mutable so that it can move its captured socket on into handle. Finished
      // threads stay in the list until the destructor joins them.
      workers_.emplace_back([this, s = std::move(socket)]() mutable { handle(std::move(s)); });
    }
  }

  std::string host_;
  const RawSigner& key_;
  std::string dir_;
  // Must be declared before acceptor_, which is built from it. All socket calls here are blocking,
  // so nothing has to run this context.
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  // Guards the four names, override_ and requests_, and workers_ while the accept thread is adding
  // to it.
  mutable std::mutex mu_;
  std::string serviceID_, apiProfile_, version_, agentID_;
  Override override_;
  std::vector<AgentRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace meshd_test
