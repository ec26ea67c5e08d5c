// Coercion of loosely typed JSON values (payload fields, stored documents, peer
// answers, settings) into texts and numbers, and the small JSON utilities that
// go with them. Every subsystem reads such values through these helpers so that
// one input always gives one result.
//
// Kinds: NumberText is the exact number text the reader delivers; Int/Uint are
// integers and Double a float built by code; Array is the generic list and
// Object the dictionary. A typed list of texts (TextList) is kept apart from the
// generic list where a helper treats the two differently.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::frame {

using Json = platform::json::Json;

using TextList = std::vector<std::string>;
// A value that may be a typed list of texts rather than JSON.
using LooseValue = std::variant<Json, TextList>;

using QueryParams = std::vector<std::pair<std::string, std::string>>;
using KeyList = std::span<const std::string_view>;

// The default float text: shortest round-trip digits, plain for decimal
// exponents -4..5, else 1e+06 style; NaN, +Inf, -Inf.
std::string defaultFloatText(double x);

// null "", a text itself, a number text as written, a float its default float
// text, true "1", false "", anything else its default text. Not trimmed.
std::string valueToLegacyString(const Json& v);
// null "", a text trimmed, anything else its default text trimmed (true is "true").
std::string relayString(const Json& v);
// Texts are trimmed decimal integers (0 when not one, held at the 64-bit bounds
// when beyond them); floats truncate toward zero; other values through their
// default text (the number text 42 is 42, 4.5 is 0, a boolean 0).
int64_t relayInt(const Json& v);
// Texts lose one trailing "%", are trimmed and read as a float (0 when not one);
// numbers convert; other values through their default text.
double relayFloat(const Json& v);
// x rounded to n decimals, halves away from zero; a negative n counts as 0.
double roundFloat(int n, double x);

// A boolean as it is; a text by the standard spellings only ("1", "t", "T",
// "true", "TRUE", "True" are true; every other text, padded ones included, is
// false); any other value false.
bool relayBoolFromAny(const Json& v);

// A dictionary's value for a key (an object's member or a record's field); a
// null value when absent or when the value is no dictionary.
const Json& member(const Json& dict, std::string_view key);
// The member when it is an object, else an empty object.
Json objectOrEmpty(const Json& dict, std::string_view key);

// The text, or null when there is none.
Json optionalText(const std::optional<std::string>& v);

// The texts as a JSON list.
Json textListJSON(const TextList& list);

// A trimmed text or an untrimmed number text that is a decimal integer, or an
// integer; everything else def.
int64_t intFromAny(const Json& v, int64_t def);
// A number text that is a decimal integer, or an integer; everything else def.
int64_t int64FromAny(const Json& v, int64_t def);
// Integers; whole floats; a trimmed text or untrimmed number text that is a
// decimal integer. Nothing for anything else.
std::optional<int64_t> numericInt64(const Json& v);

// The key's value when present and not null, as its trimmed default text.
std::string payloadString(const Json& dict, std::string_view key);
// The first key whose trimmed legacy text is non-empty gives that text.
std::string firstPayloadString(const Json& dict, KeyList keys);
std::string firstPayloadString(const Json& dict, std::initializer_list<std::string_view> keys);
// The first key whose trimmed legacy text is a decimal integer gives it.
std::optional<int64_t> firstPayloadInt64(const Json& dict, KeyList keys);
std::optional<int64_t> firstPayloadInt64(const Json& dict, std::initializer_list<std::string_view> keys);
// The first key present at all (even null or blank) gives its trimmed legacy text.
std::string explorerPayloadString(const Json& dict, KeyList keys);
std::string explorerPayloadString(const Json& dict, std::initializer_list<std::string_view> keys);
// explorerPayloadString read as a decimal integer, else def.
int64_t explorerPayloadInt(const Json& dict, int64_t def, KeyList keys);
int64_t explorerPayloadInt(const Json& dict, int64_t def, std::initializer_list<std::string_view> keys);

// The first value of the query parameter, trimmed, as a decimal integer, else def.
int64_t parseQueryInt(const QueryParams& query, std::string_view name, int64_t def);

// One JSON object with every number as a Double (a number beyond the float range
// becomes null); anything else, invalid text and null give an empty object.
Json jsonObject(std::string_view text);
// The first JSON value of the trimmed text as an object with number texts;
// whatever follows it is ignored. Blank, failure, null or a non-object give an
// empty object.
Json decodeStringMap(std::string_view text);
// Writes the value as JSON text and reads it back: records become objects and
// every number a number text, as if the value had come from outside.
platform::Result<Json> jsonRoundTrip(const Json& v);
// The trimmed text (the fallback when blank) without insignificant white space;
// the fallback's bytes unchanged when that is not valid JSON.
std::string compactRawJSON(std::string_view text, std::string_view fallback);

// A generic list: each element's relayString as a normal relay base URL, the
// unusable ones dropped, sorted bytewise (repeats kept). A typed list of texts:
// a copy as it is. Anything else: empty.
TextList relayStrings(const Json& v);
TextList relayStrings(const TextList& v);
TextList relayStrings(const LooseValue& v);

// The first value that is not null, not a blank text and not an empty list
// (generic or typed); the text is returned untrimmed. None gives null.
LooseValue firstNonEmptyAny(std::initializer_list<LooseValue> values);
LooseValue firstNonEmptyAny(const std::vector<LooseValue>& values);

// Deep copies; a value that is not an object gives a new empty object.
Json cloneMap(const Json& dict);
Json cloneValue(const Json& v);

}  // namespace meshd::frame
