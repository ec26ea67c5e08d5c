// An HTTPS front on loopback whose answers are set per path (other paths go
// to the node it fronts): plays the documents a registered node or service
// serves, such as its readiness answers and challenge proofs.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "support/meshd_process.h"
#include "support/tls_front.h"

namespace meshd_test {

inline std::string httpAnswer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An HTTPS front whose answers are set per path; other paths go to the node.
class Front {
 public:
  bool start(const MeshdProcess& node) {
    if (!tls_.makeCertificate()) return false;
    tls_.answerWith([this](const std::string& path) {
      std::lock_guard lock(mu_);
      auto it = answers_.find(path);
      return it == answers_.end() ? std::string() : it->second;
    });
    return tls_.start(node);
  }
  bool certificate() { return tls_.makeCertificate(); }
  void set(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    answers_[path] = httpAnswer(status, body);
  }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(tls_.port()); }
  std::string certFile() const { return tls_.certFile(); }
  meshd_test::TLSFront& tls() { return tls_; }

 private:
  TLSFront tls_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
};

}  // namespace meshd_test
