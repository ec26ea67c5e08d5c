/*
 * Loads a node ownership proof from disk, judges its shape and serves it over HTTP. The handler
 * takes the path from the configuration, the reader opens, bounds and parses the file, and the
 * validator has the last word on the five texts. No state is kept between requests.
 */
#include "meshd/registry/lifecycle/challenge_proof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "meshd/frame/answers.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/text.h"
#include "platform/json/reader.h"

namespace meshd::registry {

using platform::ErrorCode;
using platform::Result;
using Json = platform::json::Json;

namespace {

constexpr off_t kMaxProofBytes = 16384;

std::unexpected<platform::Error> invalid(std::string text) {
  return platform::fail(ErrorCode::InvalidArgument, std::move(text));
}

bool whiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Closes the descriptor on each return path after the open; build it only from a descriptor that
// open gave.
struct fdCloser {
  int fd;
  ~fdCloser() { ::close(fd); }
};

}  // namespace

bool validNodeChallengeProof(std::string_view targetType, std::string_view targetID,
                             std::string_view ownerWalletID, std::string_view challengeToken,
                             std::string_view signature) {
  if (targetType != "node") return false;
  if (frame::trimSpace(targetID).empty()) return false;
  if (ownerWalletID.size() != 32) return false;
  // Bytes 0x21 to 0x7E pass: printable ASCII without the space, so blanks, control bytes and UTF-8
  // letters are refused.
  for (unsigned char c : ownerWalletID) {
    if (c < '!' || c > '~') return false;
  }
  if (challengeToken.size() != 48) return false;
  for (char c : challengeToken) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The strict decoder skips line breaks; a proof has none.
  if (signature.find_first_of("\r\n") != std::string_view::npos) return false;
  auto bytes = frame::decodeBase64URLStrict(signature);
  // The size is taken after decoding: 3309 bytes are 1103 groups of three, thus 4412 base64
  // characters with no padding.
  return bytes && bytes->size() == 3309;
}

Result<nodeChallengeProof> readNodeChallengeProof(std::string_view rawPath) {
  std::string path(frame::trimSpace(rawPath));
  if (path.empty()) return invalid("node challenge proof path is empty");
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat below then
  // refuses it, as it does any non-regular file. Testing the open descriptor and not the path
  // means the file checked is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return platform::fail(ErrorCode::NotFound, std::strerror(errno));
  fdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::fail(ErrorCode::Internal, std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxProofBytes)
    return invalid("invalid node challenge proof file");
  std::string text;
  // One byte of room above the limit shows a file that grew after fstat: a read that reaches 16385
  // bytes is refused below, where a 16384-byte buffer would cut it short unnoticed.
  text.resize(kMaxProofBytes + 1);
  size_t have = 0;
  while (have < text.size()) {
    ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::fail(ErrorCode::Internal, std::strerror(errno));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  text.resize(have);
  if (have > static_cast<size_t>(kMaxProofBytes)) return invalid("invalid node challenge proof file");

  // The parser stops after the first value; first->consumed then lets the loop further down tell
  // plain white space from trailing data.
  auto first = platform::json::parse_prefix(text, {.allow_trailing = true});
  if (!first) return platform::fail(std::move(first.error()));
  const Json& v = first->value;
  if (!v.is_object()) return invalid("node challenge proof is not an object");
  nodeChallengeProof proof;
  std::pair<std::string_view, std::string*> fields[] = {{"target_type", &proof.TargetType},
                                                        {"target_id", &proof.TargetID},
                                                        {"owner_wallet_id", &proof.OwnerWalletID},
                                                        {"challenge_token", &proof.ChallengeToken},
                                                        {"signature", &proof.Signature}};
  for (const auto& [key, value] : v.as_object()) {
    auto it = std::ranges::find_if(fields, [&](const auto& f) { return f.first == key; });
    if (it == std::end(fields)) return invalid("node challenge proof has an unknown key");
    // A null is treated like a missing key: the field stays empty, and validNodeChallengeProof
    // refuses an empty value in each of the five.
    if (value.is_null()) continue;
    if (!value.is_string()) return invalid("node challenge proof value is not a string");
    *it->second = value.as_string();
  }
  for (size_t i = first->consumed; i < text.size(); ++i) {
    if (!whiteSpace(text[i])) return invalid("node challenge proof contains trailing data");
  }
  if (!validNodeChallengeProof(proof.TargetType, proof.TargetID, proof.OwnerWalletID, proof.ChallengeToken,
                               proof.Signature)) {
    return invalid("invalid node challenge proof");
  }
  return proof;
}

void handleNodeChallenge(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req) {
  const auto start = frame::requestStart(req);
  auto proof = readNodeChallengeProof(app.cfg.HTTP.NodeChallengeFile);
  if (!proof) {
    // The error's code and text go no further than this branch, neither sent nor logged.
    frame::writeJSON(
        w, 404, Json::obj({{"ok", false}, {"service", "meshd"}, {"status", "challenge_unavailable"}}), start);
    return;
  }
  frame::writeLegacyCompatibleJSON(w, 200,
                                   Json::rec({{"target_type", proof->TargetType},
                                              {"target_id", proof->TargetID},
                                              {"owner_wallet_id", proof->OwnerWalletID},
                                              {"challenge_token", proof->ChallengeToken},
                                              {"signature", proof->Signature}}),
                                   start);
}

}  // namespace meshd::registry
