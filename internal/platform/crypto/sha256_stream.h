// Digests over data fed in pieces, for inputs too large to hold at once.
#pragma once

#include <string>
#include <string_view>

namespace platform::crypto {

namespace detail {
class DigestStream {
 public:
  ~DigestStream();
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;
  void update(std::string_view data);
  // Takes over the state of another stream of the same digest: what it was
  // fed so far counts as fed to this one.
  void copyFrom(const DigestStream& other);
  // The digest in lower-case hex; the stream is spent after it.
  std::string finalHex();

 protected:
  explicit DigestStream(const void* md);  // EVP_MD

 private:
  void* ctx_;  // EVP_MD_CTX
};
}  // namespace detail

// SHA-256: finalHex gives 64 hex digits.
class Sha256Stream : public detail::DigestStream {
 public:
  Sha256Stream();
};

// MD5: finalHex gives 32 hex digits, as PostgreSQL's md5() does.
class Md5Stream : public detail::DigestStream {
 public:
  Md5Stream();
};

}  // namespace platform::crypto
