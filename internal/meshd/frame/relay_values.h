// Loose JSON values (payload fields, stored documents, peer answers) read as
// relay texts, integers, floats and booleans, one input always giving one
// result; and the relay URL lists and first-non-empty pick built on them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "meshd/frame/coercion.h"

namespace meshd::frame {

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
// A boolean as it is; a text by the standard spellings only ("1", "t", "T",
// "true", "TRUE", "True" are true; every other text, padded ones included, is
// false); any other value false.
bool relayBoolFromAny(const Json& v);

// A trimmed text or an untrimmed number text that is a decimal integer, or an
// integer; everything else def.
int64_t intFromAny(const Json& v, int64_t def);
// A number text that is a decimal integer, or an integer; everything else def.
int64_t int64FromAny(const Json& v, int64_t def);
// Integers; whole floats; a trimmed text or untrimmed number text that is a
// decimal integer. Nothing for anything else.
std::optional<int64_t> numericInt64(const Json& v);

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

}  // namespace meshd::frame
