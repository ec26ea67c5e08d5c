// Wallet ids: the 32 base-62 digits derived from a wallet's ML-DSA-65 signing key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace meshd::wallets {

inline constexpr std::string_view kSignPublicKeyFormError =
    "sign_public_key: ожидается base64url ML-DSA-65 (1952 байта)";

// Exactly 32 bytes, each an ASCII letter or digit.
bool isWalletID(std::string_view text);

// The bytes read as one big-endian unsigned number, written as exactly `width`
// base-62 digits (A-Z a-z 0-9, A is zero), most significant first: padded with
// "A", digits above the width dropped. Empty for a width of zero or less.
std::string base62FromBytes(std::span<const std::uint8_t> bytes, int width);

// The wallet id of a signing key: base62FromBytes of the SHA3-256 digest of the
// decoded key, width 32. The algorithm must be empty, "ML-DSA-65" or
// "PQ_MLDSA65" (trimmed, any case) and the key, trimmed, strict unpadded
// base64url of 1952 bytes (line breaks inside are skipped); otherwise
// kSignPublicKeyFormError.
platform::Result<std::string> deriveWalletIDFromSignPublicKey(std::string_view publicKey,
                                                              std::string_view algorithm);

// True when the trimmed text is strict unpadded base64url (no line breaks, no
// padding, nothing outside the alphabet) of exactly `bytes` bytes. Used for
// ML-KEM-768 keys (1184 bytes), whose text is stricter than a signing key's.
bool validateBase64URLRawLength(std::string_view text, std::size_t bytes);

}  // namespace meshd::wallets
