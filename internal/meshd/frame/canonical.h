// Canonical JSON, the hashes and stable ids built on it, and the small digest
// helpers every node must compute byte for byte alike. All functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/digest.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::frame {

// Error text of every float value or number text with a point or an exponent.
inline constexpr std::string_view kCanonicalFloatError = "canonical JSON does not accept float values";

// The first pass of canonicalJSON: integers become number texts, objects and
// arrays are normalised member by member, a record is written with the JSON
// writer and read back (so a whole double inside a record is accepted as its
// integer text). Fails on any double, on a number text holding ".", "e" or
// "E", and on a number text that is not a JSON number. Of several failing
// object members the first in key order gives the error.
platform::Result<platform::json::Json> normalizeCanonicalValue(const platform::json::Json& value);

// The second pass: appends the normalised value with no white space, object
// keys in byte order, strings HTML-escaped. Kinds that normalisation never
// produces fail with "unsupported normalized canonical JSON value <kind>";
// out is then left as it was.
platform::Status writeCanonicalValue(std::string& out, const platform::json::Json& normalized);

// Both passes: {"a":"x\u003cy","b":1,"c":[true,null]}.
platform::Result<std::string> canonicalJSON(const platform::json::Json& value);

// Lower-case hex SHA3-256 of canonicalJSON, or its error unchanged.
platform::Result<std::string> canonicalHash(const platform::json::Json& value);

// prefix + "_" + the first 24 hex digits of SHA-256 over prefix, ":" and the
// compact sorted JSON of payload (floats allowed; null for an absent payload).
// Fails only for what has no JSON form (a NaN or infinite double, a number text
// that is not a number), so that such payloads never share one id.
platform::Result<std::string> stablePayloadID(std::string_view prefix, const platform::json::Json& payload);
// The same id when the compact sorted JSON of the payload (platform::json::write
// with its default escaping) is already at hand as text.
std::string stablePayloadIDOfText(std::string_view prefix, std::string_view compactSorted);

// SHA3-256 of the bytes as given, in lower-case hex.
std::string sha3Hex(std::string_view text);
// SHA3-256 of the text with surrounding white space removed.
platform::crypto::Digest256 sha3Bytes(std::string_view text);
// MD5 of the bytes as given, in lower-case hex.
std::string md5Hex(std::string_view text);
// The trimmed text cut to its first 12 bytes, for display; nothing when blank.
std::optional<std::string> relayShortHash(std::string_view text);

}  // namespace meshd::frame
