/*
 * Computes one-shot and incremental digests, HMAC-SHA-256, random bytes and hex text over
 * libcrypto. The one-shot digests start a context with startDigest and empty it into a value at
 * once; the text overloads only view their bytes and call the byte ones. The streams keep the same
 * kind of context open between calls. Failures go two ways: a libcrypto error in a digest or HMAC
 * ends the process, while random bytes and hex decoding hand an error back to the caller.
 */
#include "platform/crypto/digest.h"
#include "platform/crypto/sha256_stream.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace platform::crypto {
namespace {

// Does not return, so the callers need no error path and may use what libcrypto wrote right after
// their check.
[[noreturn]] void libcryptoFailed(const char* what) {
  std::fprintf(stderr, "fatal: libcrypto %s failed\n", what);
  std::abort();
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The context returned has already taken in data and still has to be finalised. DigestStream
// passes an empty view, which leaves it ready for the first update.
MdCtx startDigest(const EVP_MD* md, ByteView data) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) libcryptoFailed("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) libcryptoFailed("EVP_DigestInit_ex2");
  if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) libcryptoFailed("EVP_DigestUpdate");
  return ctx;
}

// N must be the output size of md, 32 for SHA-256: EVP_DigestFinal_ex writes that many bytes into
// out before len can be compared with N.
template <std::size_t N>
std::array<std::uint8_t, N> fixedDigest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  auto ctx = startDigest(md, data);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != N) libcryptoFailed("EVP_DigestFinal_ex");
  return out;
}

// The algorithms fetched once: handing EVP_DigestInit_ex2 the built-in
// descriptors makes it look the implementation up again on every digest, which
// costs more than hashing a short text. Fetched objects are immutable and kept
// for the process's life.
const EVP_MD* fetchedOr(const char* name, const EVP_MD* builtIn) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  // A failed fetch is not fatal: the built-in descriptor names the same algorithm and only costs
  // the lookup at each init.
  return md ? md : builtIn;
}
const EVP_MD* sha256Md() {
  // A function-local static is set once, on first use, even when several threads arrive together.
  // The getters below rely on the same rule.
  static const EVP_MD* const md = fetchedOr("SHA2-256", EVP_sha256());
  return md;
}
const EVP_MD* sha3_256Md() {
  static const EVP_MD* const md = fetchedOr("SHA3-256", EVP_sha3_256());
  return md;
}
const EVP_MD* sha3_512Md() {
  static const EVP_MD* const md = fetchedOr("SHA3-512", EVP_sha3_512());
  return md;
}
const EVP_MD* md5Md() {
  static const EVP_MD* const md = fetchedOr("MD5", EVP_md5());
  return md;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Each byte's hex digit value, -1 for a byte that is none: one load per byte
// instead of three range tests (signatures decoded on the request path are
// thousands of digits long).
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // The three ranges do not overlap, so at most one test replaces the -1: 'b' gives 98 - 97 + 10
    // = 11, and 'B' gives the same.
    t[c] = -1;
    if (c >= '0' && c <= '9') t[c] = static_cast<std::int8_t>(c - '0');
    if (c >= 'a' && c <= 'f') t[c] = static_cast<std::int8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  }
  return t;
}();

int hexValue(char c) {
  // Without the cast, a byte from 0x80 up would become a negative index where char is signed.
  return kHexValues[static_cast<unsigned char>(c)];
}

}  // namespace

// release() hands the context to the raw pointer, which the destructor frees. The copy operations
// are deleted, so two streams cannot free one context.
detail::DigestStream::DigestStream(const void* md)
    : ctx_(startDigest(static_cast<const EVP_MD*>(md), {}).release()) {}
detail::DigestStream::~DigestStream() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
void detail::DigestStream::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    libcryptoFailed("EVP_DigestUpdate");
}
// The other stream is left as it was and both go on independently, so a common beginning can be
// hashed once and continued in several ways. Anything this stream was fed before is dropped.
void detail::DigestStream::copyFrom(const DigestStream& other) {
  if (EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<const EVP_MD_CTX*>(other.ctx_)) != 1)
    libcryptoFailed("EVP_MD_CTX_copy_ex");
}
std::string detail::DigestStream::finalHex() {
  // Has room for the largest digest because both stream types end here; len says how much was
  // written, 32 bytes for SHA-256 and 16 for MD5, and only that part is encoded.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1)
    libcryptoFailed("EVP_DigestFinal_ex");
  return hexEncode(ByteView(out.data(), len));
}
Sha256Stream::Sha256Stream() : DigestStream(sha256Md()) {}
Md5Stream::Md5Stream() : DigestStream(md5Md()) {}

Digest256 sha256(ByteView data) {
  return fixedDigest<32>(sha256Md(), data);
}
Digest256 sha256(std::string_view data) {
  return sha256(asBytes(data));
}
Digest256 sha3_256(ByteView data) {
  return fixedDigest<32>(sha3_256Md(), data);
}
Digest256 sha3_256(std::string_view data) {
  return sha3_256(asBytes(data));
}
Digest512 sha3_512(ByteView data) {
  return fixedDigest<64>(sha3_512Md(), data);
}
Digest512 sha3_512(std::string_view data) {
  return sha3_512(asBytes(data));
}
Digest128 md5(ByteView data) {
  return fixedDigest<16>(md5Md(), data);
}
Digest128 md5(std::string_view data) {
  return md5(asBytes(data));
}

Bytes shake256(ByteView data, std::size_t outLen) {
  Bytes out(outLen);
  if (outLen == 0) return out;
  // Here the caller sets the output length, not the algorithm, so fixedDigest with its length
  // check does not fit and the XOF final call is used.
  auto ctx = startDigest(EVP_shake256(), data);
  if (EVP_DigestFinalXOF(ctx.get(), out.data(), outLen) != 1) libcryptoFailed("EVP_DigestFinalXOF");
  return out;
}
Bytes shake256(std::string_view data, std::size_t outLen) {
  return shake256(asBytes(data), outLen);
}

Digest256 hmacSha256(ByteView key, ByteView data) {
  // HMAC takes the key length as an int, and the cast below would change a larger value.
  if (key.size() > static_cast<std::size_t>(INT_MAX)) libcryptoFailed("HMAC key length");
  Digest256 out{};
  unsigned int len = 0;
  // HMAC wants a non-null key pointer even for an empty key.
  static constexpr std::uint8_t kEmpty = 0;
  // kEmpty only lends its address: the length passed is still 0, so the result is that of an empty
  // key.
  const std::uint8_t* k = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
          nullptr ||
      len != out.size()) {
    libcryptoFailed("HMAC");
  }
  return out;
}
Digest256 hmacSha256(std::string_view key, std::string_view data) {
  return hmacSha256(asBytes(key), asBytes(data));
}

std::string sha256Hex(std::string_view data) {
  return hexEncode(sha256(data));
}
std::string sha3_256Hex(std::string_view data) {
  return hexEncode(sha3_256(data));
}

Result<Bytes> randomBytes(std::size_t n) {
  Bytes out(n);
  std::size_t done = 0;
  // For n = 1048581 the passes take 1048576 and then 5 bytes; for n = 0 there is no pass and the
  // result is empty.
  while (done < n) {
    // RAND_bytes takes an int count; large requests go in pieces.
    int chunk = static_cast<int>(std::min<std::size_t>(n - done, 1 << 20));
    if (RAND_bytes(out.data() + done, chunk) != 1) {
      // Bytes filled by earlier passes are dropped with out: the caller gets all n bytes or an
      // error.
      return fail(ErrorCode::Unavailable, "secure random generator unavailable");
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string hexEncode(ByteView data) {
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0f];
  }
  return out;
}
std::string hexEncode(std::string_view data) {
  return hexEncode(asBytes(data));
}

Result<Bytes> hexDecode(std::string_view text) {
  // Checked first so that text[i + 1] stays in range below. Empty text passes and gives no bytes.
  if (text.size() % 2 != 0) return fail(ErrorCode::InvalidArgument, "hex: odd length");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // When both characters of a pair are bad, the earlier one is named.
      std::size_t at = hi < 0 ? i : i + 1;
      return fail(ErrorCode::InvalidArgument, fmt::format("hex: invalid byte at position {}", at));
    }
    // The shift binds tighter than the or: for "7f", 7 << 4 is 112, and with 15 that makes 127.
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace platform::crypto
