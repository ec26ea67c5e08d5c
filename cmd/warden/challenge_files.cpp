/*
 * Reads and checks the node's challenge token, signs a proof of it and replaces both files so that
 * a reader sees either the old content or the new. Both writers go through replaceFileAtomically;
 * the JSON one also flushes the directory. Tokens are trimmed and lower-cased before
 * validChallengeToken sees them, on reading as on writing. Failures come back as errors, with
 * NotFound kept for a path that does not exist, which lets the agent tell a missing token from a
 * bad one.
 */
#include "challenge_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/text.h"

namespace warden {
namespace {

using platform::Error;
using platform::ErrorCode;

Error challengeFileErrno(const std::string& op, const std::string& path) {
  // errno is saved first because building the message may change it.
  int e = errno;
  return Error(e == ENOENT ? ErrorCode::NotFound : ErrorCode::Io,
               op + " " + path + ": " + std::error_code(e, std::generic_category()).message());
}

// "token" gives ".", "/token" gives "/" and "/a/token" gives "/a", so the result can always be
// opened as a directory.
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Temporary file in the target's directory, mode, text, flush, rename; the
// temporary file is removed on every failure.
platform::Status replaceFileAtomically(const std::string& path, const std::string& text, mode_t mode,
                                       const char* pattern) {
  std::string dir = directoryOf(path);
  // The temporary file sits beside the target because rename cannot cross file systems. For the
  // root directory the prefix is left empty to avoid a double slash.
  std::string tmp = (dir == "/" ? std::string() : dir) + "/" + pattern + "XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(challengeFileErrno("create temporary file in", dir));
  auto abandon = [&](Error e) -> platform::Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  // mkstemp creates the file with mode 0600, and fchmod, unlike a mode given at creation, is not
  // reduced by the umask.
  if (::fchmod(fd, mode) != 0) return abandon(challengeFileErrno("chmod", tmp));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon(challengeFileErrno("write", tmp));
    // A write may take only part of the text, so the loop goes on from the first byte not yet
    // written.
    done += static_cast<std::size_t>(n);
  }
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return abandon(challengeFileErrno("sync", tmp));
  if (::close(fd) != 0) {
    // abandon is not used from here on, because it would close the descriptor a second time.
    Error e = challengeFileErrno("close", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = challengeFileErrno("rename", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace

bool validChallengeToken(std::string_view token) {
  if (token.size() != 48) return false;
  for (char c : token) {
    // Upper-case digits are refused here, so callers must lower-case the token first.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

platform::Result<std::string> readChallengeToken(const std::string& configured) {
  std::string path(meshd::frame::trimSpace(configured));
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO without a writer; the
  // regular-file check below then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(challengeFileErrno("open", path));
  struct closeOnExit {
    int fd;
    ~closeOnExit() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > 256)
    return platform::fail(ErrorCode::InvalidArgument, "invalid node challenge token file");
  std::string buf(257, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(challengeFileErrno("read", path));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  // A trailing line feed and upper-case digits in the file are therefore accepted, and the same
  // token always compares equal.
  std::string token = meshd::frame::asciiLower(meshd::frame::trimSpace(buf));
  if (!validChallengeToken(token)) return platform::fail(ErrorCode::InvalidArgument, kTokenFormError);
  return token;
}

platform::Status writeJSONAtomically(const std::string& path, const platform::json::Json& value,
                                     mode_t mode) {
  auto written = replaceFileAtomically(path, compactLine(value), mode, ".node-challenge-");
  if (!written) return written;
  std::string dir = directoryOf(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place by now, so a directory that cannot be opened only skips the
  // flush and is not reported.
  if (dfd < 0) return {};
  int rc = ::fsync(dfd);
  // The error is built before close, which could overwrite errno. A failure here does not undo the
  // rename.
  Error syncError = rc != 0 ? challengeFileErrno("fsync", dir) : Error();
  ::close(dfd);
  if (rc != 0) return std::unexpected(syncError.wrap("sync challenge directory"));
  return {};
}

platform::Status writeTextAtomically(const std::string& path, const std::string& text, mode_t mode) {
  return replaceFileAtomically(path, text, mode, ".node-onboarding-");
}

platform::Result<std::string> writeChallengeProof(const platform::Context& ctx, const protocolSigner& signer,
                                                  const agentConfig& config, const nodeIdentity& identity) {
  using platform::json::Json;
  auto token = readChallengeToken(config.ChallengeToken);
  if (!token) return std::unexpected(token.error());
  // The signature binds the token to this node and its owner, so a proof cannot be reused for
  // another target. These four fields must match those written to the proof below, or the
  // signature will not verify.
  auto hash = meshd::frame::canonicalHash(Json::obj({{"challenge_token", *token},
                                                     {"owner_wallet_id", identity.OwnerWallet},
                                                     {"target_id", identity.NodeID},
                                                     {"target_type", "node"}}));
  if (!hash) return std::unexpected(hash.error());
  auto message = protocolMessageFromHash(*hash);
  if (!message) return std::unexpected(message.error());
  auto sig = signer.Sign(ctx, *message);
  if (!sig) return std::unexpected(sig.error());
  Json proof =
      Json::rec({{"target_type", "node"},
                 {"target_id", identity.NodeID},
                 {"owner_wallet_id", identity.OwnerWallet},
                 {"challenge_token", *token},
                 {"signature", meshd::frame::encodeBase64URLRaw(std::span<const std::uint8_t>(*sig))}});
  auto written = writeJSONAtomically(config.ChallengeProof, proof, 0640);
  if (!written) return std::unexpected(written.error());
  // Returns the token that was actually signed, so the caller can remember which one the proof on
  // disk belongs to.
  return *token;
}

platform::Status writeChallengeToken(const std::string& path, std::string_view token) {
  std::string t = meshd::frame::asciiLower(meshd::frame::trimSpace(token));
  if (!validChallengeToken(t)) return platform::fail(ErrorCode::InvalidArgument, kTokenFormError);
  return writeTextAtomically(path, t + "\n", 0640);
}

}  // namespace warden
