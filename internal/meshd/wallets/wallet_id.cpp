/*
 * Turns a signing key into a wallet id and checks the form of ids and key texts. Derivation checks
 * the key text, decodes it, hashes the raw bytes and writes the digest in base 62. The functions
 * share no mutable state.
 */
#include "meshd/wallets/wallet_id.h"

#include <algorithm>
#include <vector>

#include "meshd/frame/encoding.h"
#include "meshd/frame/text.h"
#include "platform/crypto/digest.h"

namespace meshd::wallets {
namespace {

constexpr std::string_view kBase62 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool asciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool isWalletID(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), asciiAlnum);
}

std::string base62FromBytes(std::span<const std::uint8_t> bytes, int width) {
  if (width <= 0) return {};
  std::string out(static_cast<std::size_t>(width), kBase62[0]);
  // Long division of the big-endian number by 62, one digit per round; the
  // leading zero bytes of the quotient are skipped as they appear.
  std::vector<std::uint8_t> n(bytes.begin(), bytes.end());
  std::size_t start = 0;
  // Digits appear least significant first, so the text fills from the right. Bytes {255, 255} are
  // 65535: the rounds leave 1, 3 and 17, then the quotient is zero, giving "ARDB".
  for (int i = width - 1; i >= 0; --i) {
    while (start < n.size() && n[start] == 0) ++start;
    if (start == n.size()) break;  // the rest are zero digits
    unsigned rem = 0;
    for (std::size_t j = start; j < n.size(); ++j) {
      // rem is at most 61, so cur is at most 61 * 256 + 255 = 15871 and the quotient at most 255,
      // which fits the byte it replaces.
      unsigned cur = rem << 8 | n[j];
      n[j] = static_cast<std::uint8_t>(cur / 62);
      rem = cur % 62;
    }
    out[static_cast<std::size_t>(i)] = kBase62[rem];
  }
  return out;
}

platform::Result<std::string> deriveWalletIDFromSignPublicKey(std::string_view publicKey,
                                                              std::string_view algorithm) {
  if (!frame::validateMLDSA65PublicKeyTransport(algorithm, publicKey)) {
    return platform::fail(platform::ErrorCode::InvalidArgument, std::string(kSignPublicKeyFormError));
  }
  auto raw = frame::decodeBase64URLStrict(frame::trimSpace(publicKey));
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto digest = platform::crypto::sha3_256(std::span<const std::uint8_t>(*raw));
  // 62^32 is about 2^190, so the id is the 256-bit digest modulo 62^32, not the whole digest.
  return base62FromBytes(digest, 32);
}

bool validateBase64URLRawLength(std::string_view text, std::size_t bytes) {
  auto raw = frame::decodeBase64URLRaw(frame::trimSpace(text));
  return raw && raw->size() == bytes;
}

}  // namespace meshd::wallets
