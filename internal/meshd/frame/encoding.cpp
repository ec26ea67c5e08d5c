/*
 * Converts bytes to unpadded base64url and back, and uses the decoder to check the shape of a
 * public key text. One alphabet string drives both directions: the encoder indexes it, and the
 * decode table is built from it at compile time. decodeBase64URLRaw filters the characters first
 * and then hands over to decodeBase64URLStrict, while the key check goes straight to the strict
 * decoder and so accepts line breaks inside a key.
 */
#include "meshd/frame/encoding.h"

#include <array>

#include <fmt/format.h>

#include "meshd/frame/text.h"

namespace meshd::frame {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Marks bytes outside the alphabet; real digit values stop at 63, so the two cannot collide.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = i;
  return m;
}
constexpr auto kDecodeMap = makeDecodeMap();

platform::Error corruptAt(std::size_t pos) {
  return platform::Error(platform::ErrorCode::InvalidArgument,
                         fmt::format("illegal base64 data at input byte {}", pos));
}

}  // namespace

std::string encodeBase64URLRaw(std::span<const std::uint8_t> data) {
  std::string out;
  // Rounds 4n/3 up, the exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
    out.push_back(kAlphabet[v >> 18 & 0x3f]);
    out.push_back(kAlphabet[v >> 12 & 0x3f]);
    out.push_back(kAlphabet[v >> 6 & 0x3f]);
    out.push_back(kAlphabet[v & 0x3f]);
  }
  std::size_t rest = data.size() - i;
  // One byte left gives two characters and two give three, with the unused low bits zero: "f"
  // (0x66) splits into 25 and 32, "Zg".
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    if (rest == 2) v |= std::uint32_t(data[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18 & 0x3f]);
    out.push_back(kAlphabet[v >> 12 & 0x3f]);
    if (rest == 2) out.push_back(kAlphabet[v >> 6 & 0x3f]);
  }
  return out;
}

std::string encodeBase64URLRaw(std::string_view data) {
  return encodeBase64URLRaw(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

platform::Result<Bytes> decodeBase64URLStrict(std::string_view src) {
  Bytes out;
  out.reserve(src.size() / 4 * 3 + 2);
  std::size_t si = 0;
  while (true) {
    // One quantum: up to four alphabet characters, line breaks skipped.
    std::array<std::uint8_t, 4> q{};
    std::size_t got = 0;
    while (got < 4) {
      if (si == src.size()) break;
      unsigned char in = static_cast<unsigned char>(src[si++]);
      std::uint8_t v = kDecodeMap[in];
      if (v != kInvalid) {
        q[got++] = v;
        continue;
      }
      if (in == '\n' || in == '\r') continue;
      return std::unexpected(corruptAt(si - 1));
    }
    // A short quantum means the input has run out, so this also ends texts that are empty or close
    // with line breaks.
    if (got == 0) return out;
    // A single character holds six bits, too few for a byte.
    if (got == 1) return std::unexpected(corruptAt(si - 1));

    std::uint32_t val =
        std::uint32_t(q[0]) << 18 | std::uint32_t(q[1]) << 12 | std::uint32_t(q[2]) << 6 | q[3];
    std::uint8_t b0 = static_cast<std::uint8_t>(val >> 16);
    std::uint8_t b1 = static_cast<std::uint8_t>(val >> 8);
    std::uint8_t b2 = static_cast<std::uint8_t>(val);
    out.push_back(b0);
    // Slots of q that were not filled are zero, so anything in b1 or b2 comes from the last
    // character read: "Zh" leaves b1 = 0x10 and is refused.
    if (got == 2) {
      // Two characters carry one byte; the last one's low four bits must be zero.
      if (b1 != 0 || b2 != 0) return std::unexpected(corruptAt(si - 2));
      return out;
    }
    out.push_back(b1);
    if (got == 3) {
      if (b2 != 0) return std::unexpected(corruptAt(si - 1));
      return out;
    }
    out.push_back(b2);
  }
}

platform::Result<Bytes> decodeBase64URLRaw(std::string_view text) {
  // Scanning first gives one fixed message for bad characters; the strict decoder can then fail
  // only on a leftover character or on nonzero trailing bits.
  bool ok = !text.empty();
  for (char c : text) {
    if (kDecodeMap[static_cast<unsigned char>(c)] == kInvalid) {
      ok = false;
      break;
    }
  }
  if (!ok) return platform::fail(platform::ErrorCode::InvalidArgument, "invalid base64url");
  return decodeBase64URLStrict(text);
}

bool validateMLDSA65PublicKeyTransport(std::string_view algorithm, std::string_view key) {
  std::string alg(trimSpace(algorithm));
  for (auto& c : alg) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!alg.empty() && alg != "ML-DSA-65" && alg != "PQ_MLDSA65") return false;
  // A failed decode carries no bytes and ends as false below, without its reason.
  auto raw = decodeBase64URLStrict(trimSpace(key));
  return raw && raw->size() == kMLDSA65PublicKeyBytes;
}

}  // namespace meshd::frame
