// Unpadded base64url (RFC 4648 section 5), the transport form of post-quantum
// keys and signatures, and the shape check of an ML-DSA-65 public key text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace meshd::frame {

using Bytes = std::vector<std::uint8_t>;

// Size of an ML-DSA-65 public key (FIPS 204).
inline constexpr std::size_t kMLDSA65PublicKeyBytes = 1952;

// Unpadded base64url text of the bytes.
std::string encodeBase64URLRaw(std::span<const std::uint8_t> data);
std::string encodeBase64URLRaw(std::string_view data);

// The strict unpadded decoder: alphabet A-Z a-z 0-9 - _, no "=", the unused
// low bits of the last character zero, no single character left over.
// Carriage returns and line feeds anywhere are skipped. Errors name the input
// byte: "illegal base64 data at input byte N".
platform::Result<Bytes> decodeBase64URLStrict(std::string_view text);

// decodeBase64URLRaw: "invalid base64url" for an empty text or one holding any
// character outside the alphabet (line breaks and padding included); otherwise
// the strict decoder's result.
platform::Result<Bytes> decodeBase64URLRaw(std::string_view text);

// True when the algorithm (trimmed, any case) is empty, "ML-DSA-65" or
// "PQ_MLDSA65" and the trimmed key decodes strictly to exactly 1952 bytes.
bool validateMLDSA65PublicKeyTransport(std::string_view algorithm, std::string_view key);

}  // namespace meshd::frame
