/*
 * Gets ML-DSA-65 public keys and signatures by running the openssl command and checking what it
 * prints before handing it on. Both PublicKey and Sign go through run, which bounds the child's
 * time and turns its failures into errors. PublicKey then unwraps the DER through
 * subjectPublicKeyInfo, while Sign passes its message through a temporary file and checks the
 * signature's length. No key or signature is kept between calls.
 */
#include "signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "meshd/traffic/lattix_pool.h"
#include "platform/crypto/digest.h"

namespace warden {
namespace {

using platform::Error;
using platform::ErrorCode;

constexpr const char* kInvalidSPKI = "OpenSSL key is not a valid ML-DSA-65 SubjectPublicKeyInfo";

// One DER element: tag, then its content; false when the length runs past the end.
struct derElement {
  unsigned char tag = 0;
  // Both views point into the caller's buffer, which must outlive them. Parsing content goes down
  // a level; parsing rest moves on to the next sibling.
  std::string_view content;
  std::string_view rest;
};

bool readDERElement(std::string_view in, derElement& out) {
  if (in.size() < 2) return false;
  out.tag = static_cast<unsigned char>(in[0]);
  std::size_t pos = 2;
  std::size_t len = static_cast<unsigned char>(in[1]);
  // Long form: the low seven bits count the length bytes that follow, big-endian. 82 07 a1 gives n
  // = 2, len = 0x07a1 = 1953 and pos = 4.
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    if (len < 0x80) return false;  // not the shortest form
    pos += n;
  }
  // The checks above keep pos within in.size(), so the subtraction cannot wrap, whereas pos + len
  // might on a narrow size_t.
  if (in.size() - pos < len) return false;
  out.content = in.substr(pos, len);
  out.rest = in.substr(pos + len);
  return true;
}

// 2.16.840.1.101.3.4.3.18 in DER.
constexpr std::string_view kMLDSA65OIDDER("\x60\x86\x48\x01\x65\x03\x04\x03\x12", 9);

// An empty TMPDIR counts as unset. It is read on every call, so a change takes effect at the next
// signature.
std::string signingTempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

}  // namespace

platform::Result<Bytes> subjectPublicKeyInfo(const std::string& der) {
  auto bad = [] { return platform::fail(ErrorCode::Parse, kInvalidSPKI); };
  derElement spki, alg, oid, bits;
  // Bytes left after the outer SEQUENCE are refused, so a valid key with anything appended fails.
  if (!readDERElement(der, spki) || spki.tag != 0x30 || !spki.rest.empty()) return bad();
  if (!readDERElement(spki.content, alg) || alg.tag != 0x30) return bad();
  if (!readDERElement(alg.content, oid) || oid.tag != 0x06 || oid.content != kMLDSA65OIDDER) return bad();
  if (!oid.rest.empty()) return bad();  // no parameters
  if (!readDERElement(alg.rest, bits) || bits.tag != 0x03 || !bits.rest.empty()) return bad();
  // One byte of unused bits (zero), then exactly 15,616 bits.
  if (bits.content.size() != kMLDSA65PublicKeySize + 1 || bits.content[0] != 0) return bad();
  return Bytes(bits.content.begin() + 1, bits.content.end());
}

platform::Result<Bytes> protocolMessageFromHash(const std::string& hexHash) {
  auto b = platform::crypto::hexDecode(hexHash);
  if (!b) return std::unexpected(b.error());
  return Bytes(b->begin(), b->end());
}

// Returns the child's stdout unchanged, which may be binary.
platform::Result<std::string> opensslMLDSASigner::run(const platform::Context& ctx,
                                                      const std::vector<std::string>& args) const {
  // A zero or negative timeout selects the default of 10 seconds.
  auto limit = commandTimeout_ > std::chrono::nanoseconds::zero()
                   ? commandTimeout_
                   : std::chrono::nanoseconds(kSignerCommandTimeout);
  platform::Context runCtx =
      ctx.with_timeout(std::chrono::duration_cast<platform::Context::Clock::duration>(limit));
  auto ran = meshd::traffic::runChildProcess(runCtx, "openssl", args, std::string(), /*searchPath=*/true);
  if (!ran) {
    // The context is asked first, so an expired deadline or a cancelled caller is reported as that
    // and not as an openssl failure.
    if (auto end = meshd::traffic::contextError(runCtx)) return std::unexpected(*end);
    return std::unexpected(Error(ErrorCode::Unavailable, "openssl failed: " + ran.error().message()));
  }
  if (ran->Failure) return std::unexpected(*ran->Failure);
  if (!ran->Succeeded) {
    if (auto end = meshd::traffic::contextError(runCtx)) return std::unexpected(*end);
    // Keeps only the first line of stderr; without a line break, find_first_of gives npos and the
    // whole text is kept.
    std::string first = ran->Stderr.substr(0, ran->Stderr.find_first_of("\r\n"));
    return std::unexpected(Error(ErrorCode::Unavailable, "openssl failed: " + first));
  }
  return std::move(ran->Stdout);
}

platform::Result<Bytes> opensslMLDSASigner::PublicKey(const platform::Context& ctx) const {
  auto out = run(ctx, {"pkey", "-in", privateKeyFile_, "-pubout", "-outform", "DER"});
  if (!out) return std::unexpected(out.error().wrap("read ML-DSA public key"));
  return subjectPublicKeyInfo(*out);
}

platform::Result<Bytes> opensslMLDSASigner::Sign(const platform::Context& ctx, const Bytes& message) const {
  if (message.size() != kProtocolMessageSize)
    return platform::fail(ErrorCode::InvalidArgument,
                          "ML-DSA protocol message must be a 32-byte SHA3-256 hash");
  std::string path = signingTempDir() + "/orvek-relay-signing-message-XXXXXX";
  // mkstemp replaces the XXXXXX inside path, so the name is final only after this call and must
  // not be copied earlier.
  int fd = ::mkstemp(path.data());
  if (fd < 0)
    return std::unexpected(Error(ErrorCode::Io, std::error_code(errno, std::generic_category()).message())
                               .wrap("create ML-DSA signing input"));
  // Declared once the file exists, so every later return removes it, after openssl has finished.
  struct removeOnExit {
    std::string p;
    ~removeOnExit() { ::unlink(p.c_str()); }
  } cleanup{path};
  auto ioError = [&](const char* what) {
    Error e(ErrorCode::Io, std::string(what) + " " + path + ": " +
                               std::error_code(errno, std::generic_category()).message());
    return std::unexpected(std::move(e));
  };
  if (::fchmod(fd, 0600) != 0) {
    // The error is built before close, which could overwrite errno.
    auto e = ioError("chmod");
    ::close(fd);
    return e;
  }
  std::size_t done = 0;
  // write may take only part of the buffer, so done tracks the progress; an interrupted call is
  // retried.
  while (done < message.size()) {
    ssize_t n = ::write(fd, message.data() + done, message.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = ioError("write");
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closed before openssl opens the file by name; a failure reported only at close still stops the
  // signing.
  if (::close(fd) != 0) return ioError("close");
  // With -rawin openssl takes the file's bytes as the message itself, not as a digest already
  // made.
  auto out = run(ctx, {"pkeyutl", "-sign", "-rawin", "-inkey", privateKeyFile_, "-in", path});
  if (!out) return std::unexpected(out.error().wrap("sign ML-DSA protocol message"));
  if (out->size() != kMLDSA65SignatureSize)
    return platform::fail(ErrorCode::Parse, "OpenSSL ML-DSA-65 signature has an unexpected size");
  return Bytes(out->begin(), out->end());
}

}  // namespace warden
