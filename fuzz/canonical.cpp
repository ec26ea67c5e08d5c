// Canonical JSON, its hash and stablePayloadID over values read from request
// bytes and over values of every kind code builds. The canonical bytes are
// plain JSON that the reader takes back, that the compact writer writes
// identically, and that canonicalise to themselves; floats are refused
// wherever the canonical form sees them. stablePayloadID has its fixed shape
// and does not depend on whether a value was built or read back.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "json_gen.h"
#include "meshd/frame/canonical.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace json = platform::json;
namespace frame = meshd::frame;
using meshd::fuzz::shown;

namespace {

bool hasRecord(const json::Json& v) {
  if (v.is_record()) return true;
  if (v.is_array())
    for (const auto& e : v.as_array())
      if (hasRecord(e)) return true;
  if (v.is_object())
    for (const auto& [k, e] : v.as_object())
      if (hasRecord(e)) return true;
  return false;
}

// A float the canonical form meets as such: a double outside any record, or a
// number text with a point or an exponent anywhere.
bool hasPlainFloat(const json::Json& v) {
  switch (v.kind()) {
    case json::Kind::Double:
      return true;
    case json::Kind::NumberText:
      return v.as_number_text().find_first_of(".eE") != std::string::npos;
    case json::Kind::Array:
      for (const auto& e : v.as_array())
        if (hasPlainFloat(e)) return true;
      return false;
    case json::Kind::Object:
      for (const auto& [k, e] : v.as_object())
        if (hasPlainFloat(e)) return true;
      return false;
    default:
      return false;
  }
}

bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void checkCanonical(const json::Json& v) {
  auto canon = frame::canonicalJSON(v);
  auto hash = frame::canonicalHash(v);
  FUZZ_CHECK(canon.has_value() == hash.has_value(), "canonicalHash and canonicalJSON disagree");
  if (!hasRecord(v) && hasPlainFloat(v)) {
    FUZZ_CHECK(!canon.has_value(), "a float passed canonical JSON: " + shown(canon.value_or("")));
    // Another member may fail first, on a number text that is no number.
    FUZZ_CHECK(canon.error().message() == frame::kCanonicalFloatError ||
                   canon.error().message().starts_with("invalid number literal"),
               canon.error().message());
  }
  if (!canon) return;
  FUZZ_CHECK(*hash == frame::sha3Hex(*canon), "canonicalHash is not SHA3-256 of the canonical bytes");

  auto back = json::parse(*canon);
  FUZZ_CHECK(back.has_value(), "canonical JSON does not read back: " + shown(*canon));
  // Read back, the value is canonical JSON's own: the compact writer writes it
  // byte for byte alike, and it canonicalises to itself. Only a text that was
  // not UTF-8 changes on the way (its bad bytes come back as U+FFFD itself).
  auto again = frame::canonicalJSON(*back);
  FUZZ_CHECK(again.has_value(), "read-back canonical JSON fails: " + shown(*canon));
  FUZZ_CHECK(*again == *canon || canon->find("\\ufffd") != std::string::npos,
             "canonical JSON is not its own canonical form: " + shown(*canon) + " vs " + shown(*again));
  auto compact = json::dump(*back);
  FUZZ_CHECK(
      compact.has_value() && *compact == *again,
      "compact writer differs from canonical: " + shown(*again) + " vs " + shown(compact.value_or("")));
  auto third = json::parse(*again);
  FUZZ_CHECK(third && *third == *back, "canonical JSON of a read-back value reads back another value");

  auto norm = frame::normalizeCanonicalValue(v);
  FUZZ_CHECK(norm.has_value(), "normalisation failed where canonicalJSON passed");
  std::string out = "prefix";
  auto st = frame::writeCanonicalValue(out, *norm);
  FUZZ_CHECK(st.has_value() && out == "prefix" + *canon, "the two passes differ from canonicalJSON");
}

void checkStableID(std::string_view prefix, const json::Json& v) {
  auto id = frame::stablePayloadID(prefix, v);
  auto text = json::dump(v);
  FUZZ_CHECK(id.has_value() == text.has_value(), "stablePayloadID and the JSON writer disagree on failing");
  if (!id) return;
  FUZZ_CHECK(id->size() == prefix.size() + 25 && id->starts_with(prefix) && (*id)[prefix.size()] == '_' &&
                 lowerHex(std::string_view(*id).substr(prefix.size() + 1)),
             "stablePayloadID shape: " + shown(*id));
  if (hasRecord(v)) return;  // a record keeps its field order; read back it is sorted
  if (text->find("\\ufffd") != std::string::npos) return;  // bad UTF-8 reads back as U+FFFD itself
  auto back = json::parse(*text);
  // Code may hold a number text beyond a double's range, which no request carries.
  if (!back && back.error().message().find("number overflow") != std::string::npos) return;
  FUZZ_CHECK(back.has_value(), "compact JSON does not read back: " + shown(*text));
  auto id2 = frame::stablePayloadID(prefix, *back);
  FUZZ_CHECK(id2.has_value() && *id2 == *id, "stablePayloadID changes on a read-back value: " + shown(*text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool fromText = in.ConsumeBool();
  const std::string prefix = in.ConsumeRandomLengthString(12);
  json::Json v;
  if (fromText) {
    auto parsed = json::parse(in.ConsumeRemainingBytesAsString());
    if (!parsed) return 0;
    v = std::move(*parsed);
  } else {
    v = meshd::fuzz::genJson(in);
  }
  checkCanonical(v);
  checkStableID(prefix, v);
  return 0;
}
