// SHA-256 over data fed in pieces, for inputs too large to hold at once.
#pragma once

#include <string>
#include <string_view>

namespace platform::crypto {

// SHA-256 over data fed in pieces, for inputs too large to hold at once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  // The digest as 64 lower-case hex digits; the stream is spent after it.
  std::string finalHex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace platform::crypto
