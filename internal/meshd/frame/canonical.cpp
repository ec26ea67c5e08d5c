/*
 * Turns a JSON value into one fixed byte sequence and derives hashes and ids from such bytes. A
 * value is first normalised, which reduces numbers to texts and records to objects, and is then
 * written compactly with sorted keys; the strict and the decimal form differ only in a flag handed
 * down the first pass. Errors travel back as results, so no hash is made from a value that failed.
 * Stable ids take another route: they hash the ordinary JSON writer's output behind a prefix, and
 * so accept doubles.
 */
#include "meshd/frame/canonical.h"
#include "meshd/frame/canonical_decimal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "meshd/frame/text.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::frame {

namespace json = platform::json;
using platform::ErrorCode;
using platform::Result;
using platform::Status;

namespace {

// Shared by the double and the number text branches, so that both refusals read the same.
platform::Error floatError() {
  return platform::Error(ErrorCode::InvalidArgument, std::string(kCanonicalFloatError));
}

// -?(0|[1-9][0-9]*): what is left of the JSON number grammar once points and
// exponents are refused.
bool isJSONInteger(std::string_view s) {
  // Only a minus may lead. "-0" passes and keeps its sign, while "-" alone has nothing left and
  // fails.
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  // A leading zero must be the whole number, which refuses "007".
  if (s.front() == '0') return s.size() == 1;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole JSON number literal: an integer, then an optional fraction and exponent.
bool isJSONNumber(std::string_view s) {
  // Moves i past a run of digits and tells whether there was at least one.
  auto digits = [&](size_t& i) {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero takes one place only: for "01.5" the scan then stops at the 1, and the final
  // length check refuses the text.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits(i)) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits(i)) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits(i)) return false;
  }
  // Leftover characters mean failure, as with the second point in "1.5.2".
  return i == s.size();
}

Result<json::Json> normalizeNumberText(const std::string& text, bool decimals = false) {
  // Only texts with a point or an exponent depend on the flag. Integers take the same path below
  // in both modes, which keeps their bytes, and so their hashes, equal.
  if (decimals && text.find_first_of(".eE") != std::string::npos) {
    if (!isJSONNumber(text)) {
      return platform::fail(ErrorCode::InvalidArgument, fmt::format("invalid number literal \"{}\"", text));
    }
    return json::Json::number_text(text);
  }
  if (text.find_first_of(".eE") != std::string::npos) return platform::fail(floatError());
  // The zero value of a number text, as the JSON writer also treats it.
  if (text.empty()) return json::Json::number_text("0");
  // Written verbatim, anything else would make the document unreadable.
  if (!isJSONInteger(text)) {
    return platform::fail(ErrorCode::InvalidArgument, fmt::format("invalid number literal \"{}\"", text));
  }
  return json::Json::number_text(text);
}

// A record goes through the JSON writer and back, so that its form is the one
// every other node reads from the same record; numbers come back as texts.
Result<json::Json> normalizeValue(const json::Json& value, bool decimals);

// A whole double such as 2.0 is written as 2 and returns as an integer text. 2.5 returns as "2.5"
// and 1e21 as a text with an exponent, both of which the strict mode then refuses. The record
// itself comes back as an object, so its fields end up in key order.
Result<json::Json> normalizeRecord(const json::Json& record, bool decimals) {
  auto text = json::dump(record);
  if (!text) return platform::fail(std::move(text.error()));
  auto back = json::parse(*text);
  if (!back) return platform::fail(std::move(back.error()));
  return normalizeValue(*back, decimals);
}

// These names appear in error messages, which the tests compare literally.
std::string_view kindName(json::Kind k) {
  switch (k) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return "bool";
    case json::Kind::NumberText:
      return "number";
    case json::Kind::Int:
      return "int64";
    case json::Kind::Uint:
      return "uint64";
    case json::Kind::Double:
      return "float64";
    case json::Kind::String:
      return "string";
    case json::Kind::Array:
      return "array";
    case json::Kind::Object:
      return "object";
    case json::Kind::Record:
      return "record";
  }
  return "unknown";
}

// Appends while it walks the tree, so a failure deep inside leaves partial text in out. Callers go
// through writeCanonicalValue, which removes it.
Status writeValue(std::string& out, const json::Json& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      out.append("null");
      return {};
    case json::Kind::Bool:
      out.append(v.as_bool() ? "true" : "false");
      return {};
    case json::Kind::NumberText:
      out.append(v.as_number_text());
      return {};
    case json::Kind::String:
      // Changing these escape options would change the bytes, and with them the hashes, of strings
      // holding characters such as "<".
      json::append_quoted(out, v.as_string(), json::EscapeOptions{.html = true, .slash = false});
      return {};
    case json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = writeValue(out, e); !st) return st;
      }
      out.push_back(']');
      return {};
    }
    case json::Kind::Object: {
      // std::map<std::string> iterates in unsigned byte order of the keys.
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        json::append_quoted(out, k, json::EscapeOptions{.html = true, .slash = false});
        out.push_back(':');
        if (auto st = writeValue(out, e); !st) return st;
      }
      out.push_back('}');
      return {};
    }
    // Normalisation has already turned these kinds into others. Refusing them here shows a caller
    // that skipped the first pass.
    case json::Kind::Int:
    case json::Kind::Uint:
    case json::Kind::Double:
    case json::Kind::Record:
      break;
  }
  return platform::fail(ErrorCode::InvalidArgument,
                        fmt::format("unsupported normalized canonical JSON value {}", kindName(v.kind())));
}

std::string hex(const std::uint8_t* data, std::size_t n) {
  return platform::crypto::hexEncode(platform::crypto::ByteView(data, n));
}

// Walks the tree and builds a new one, stopping at the first element that fails. The flag is
// passed on unchanged, so one mode holds for the whole value. Integers of both signs become
// decimal texts, which makes a signed 1, an unsigned 1 and the text "1" equal from here on.
Result<json::Json> normalizeValue(const json::Json& value, bool decimals) {
  switch (value.kind()) {
    case json::Kind::Null:
    case json::Kind::Bool:
    case json::Kind::String:
      return value;
    case json::Kind::NumberText:
      return normalizeNumberText(value.as_number_text(), decimals);
    case json::Kind::Int:
      return json::Json::number_text(fmt::format("{}", value.as_int()));
    case json::Kind::Uint:
      return json::Json::number_text(fmt::format("{}", value.as_uint()));
    case json::Kind::Double:
      // Refused in both modes, even for a whole value such as 2.0.
      return platform::fail(floatError());
    case json::Kind::Array: {
      json::Array out;
      out.reserve(value.as_array().size());
      for (const auto& e : value.as_array()) {
        auto n = normalizeValue(e, decimals);
        if (!n) return n;
        out.push_back(std::move(*n));
      }
      return json::Json(std::move(out));
    }
    case json::Kind::Object: {
      json::Object out;
      for (const auto& [k, e] : value.as_object()) {
        auto n = normalizeValue(e, decimals);
        if (!n) return n;
        // Keys arrive already sorted, so the end is the right hint and each insertion avoids a
        // search.
        out.emplace_hint(out.end(), k, std::move(*n));
      }
      return json::Json(std::move(out));
    }
    case json::Kind::Record:
      return normalizeRecord(value, decimals);
  }
  return platform::fail(ErrorCode::InvalidArgument,
                        fmt::format("unsupported canonical JSON value {}", kindName(value.kind())));
}

}  // namespace

Result<json::Json> normalizeCanonicalValue(const json::Json& value) {
  return normalizeValue(value, false);
}

Status writeCanonicalValue(std::string& out, const json::Json& normalized) {
  // Remembers where the caller's text ends; on failure the buffer is cut back to that length.
  std::size_t mark = out.size();
  auto st = writeValue(out, normalized);
  if (!st) out.resize(mark);
  return st;
}

namespace {

// The one place where both passes are joined. The flag matters only to the first, since the writer
// copies number texts verbatim.
Result<std::string> canonicalText(const json::Json& value, bool decimals) {
  auto normalized = normalizeValue(value, decimals);
  if (!normalized) return platform::fail(std::move(normalized.error()));
  std::string out;
  if (auto st = writeCanonicalValue(out, *normalized); !st) return platform::fail(std::move(st.error()));
  return out;
}

}  // namespace

Result<std::string> canonicalJSON(const json::Json& value) { return canonicalText(value, false); }

Result<std::string> canonicalDecimalJSON(const json::Json& value) { return canonicalText(value, true); }

Result<std::string> canonicalDecimalHash(const json::Json& value) {
  auto text = canonicalDecimalJSON(value);
  // Returns the error as it is, so that the caller learns why the value has no canonical form.
  if (!text) return text;
  return platform::crypto::sha3_256Hex(*text);
}

Result<std::string> canonicalHash(const json::Json& value) {
  auto text = canonicalJSON(value);
  if (!text) return text;
  return platform::crypto::sha3_256Hex(*text);
}

namespace {

// material: the prefix, ":" and the payload's compact sorted JSON.
std::string stableIDOfMaterial(std::string_view prefix, std::string_view material) {
  // The prefix is hashed as part of the material and also stands in front of the id. Keeping 12 of
  // the 32 digest bytes gives 24 hex digits.
  auto digest = platform::crypto::sha256(material);
  std::string id(prefix);
  id.push_back('_');
  id += hex(digest.data(), 12);
  return id;
}

}  // namespace

Result<std::string> stablePayloadID(std::string_view prefix, const json::Json& payload) {
  std::string material(prefix);
  material.push_back(':');
  // The writer appends behind "prefix:", so the hashed text is built in a single buffer. This is
  // not the canonical form: a record keeps its field order here.
  if (auto st = json::write(material, payload); !st) return platform::fail(std::move(st.error()));
  return stableIDOfMaterial(prefix, material);
}

std::string stablePayloadIDOfText(std::string_view prefix, std::string_view compactSorted) {
  std::string material;
  // The extra byte is for the colon.
  material.reserve(prefix.size() + 1 + compactSorted.size());
  material.append(prefix);
  material.push_back(':');
  material.append(compactSorted);
  return stableIDOfMaterial(prefix, material);
}

std::string sha3Hex(std::string_view text) {
  return platform::crypto::sha3_256Hex(text);
}

platform::crypto::Digest256 sha3Bytes(std::string_view text) {
  // Trimming is the difference from sha3Hex: " abc " and "abc" give the same digest here but not
  // there.
  return platform::crypto::sha3_256(trimSpace(text));
}

std::string md5Hex(std::string_view text) {
  auto digest = platform::crypto::md5(text);
  // Uses the full digest, 16 bytes or 32 hex digits.
  return hex(digest.data(), digest.size());
}

std::optional<std::string> relayShortHash(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return std::nullopt;
  // A text shorter than 12 bytes is returned whole. The cut counts bytes, not characters.
  return std::string(t.substr(0, 12));
}

}  // namespace meshd::frame
