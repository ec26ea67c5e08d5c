// Digests, HMAC, secure random bytes and hex text, over OpenSSL 3 libcrypto.
//
// The digest functions cannot fail for in-memory input: libcrypto reports an
// error there only when it is out of memory or its default provider is
// missing, and a process in that state ends at once (with a line on standard
// error) rather than hand out a wrong digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Digest128 = std::array<std::uint8_t, 16>;
using Digest256 = std::array<std::uint8_t, 32>;
using Digest512 = std::array<std::uint8_t, 64>;

// The bytes of a text, without copying.
inline ByteView asBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

Digest256 sha256(ByteView data);

Digest256 sha256(std::string_view data);
Digest256 sha3_256(ByteView data);
Digest256 sha3_256(std::string_view data);
Digest512 sha3_512(ByteView data);
Digest512 sha3_512(std::string_view data);
Digest128 md5(ByteView data);
Digest128 md5(std::string_view data);
// SHAKE-256 output of any length (0 gives nothing).
Bytes shake256(ByteView data, std::size_t outLen);
Bytes shake256(std::string_view data, std::size_t outLen);
// HMAC with SHA-256; any key length.
Digest256 hmacSha256(ByteView key, ByteView data);
Digest256 hmacSha256(std::string_view key, std::string_view data);

// Lower-case hex of the digests, the form every stored and sent hash takes.
std::string sha256Hex(std::string_view data);
std::string sha3_256Hex(std::string_view data);

// n bytes from the operating system's cryptographic generator (RAND_bytes).
// Fails (Unavailable) when the generator cannot be seeded.
Result<Bytes> randomBytes(std::size_t n);

// Lower-case hex, two characters a byte.
std::string hexEncode(ByteView data);
std::string hexEncode(std::string_view data);
// Hex of either case; fails (InvalidArgument) on an odd length or a character
// that is not a hex digit, naming its position.
Result<Bytes> hexDecode(std::string_view text);

}  // namespace platform::crypto
