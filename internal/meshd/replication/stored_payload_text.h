// The export page's text of a stored payload without building the document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace meshd::replication {

// The text platform::json::write (HTML escapes on) gives for the object that
// decodeRelaySyncPayloadObject reads from `text` (the database's text of a
// jsonb payload): white space dropped, object keys in byte order, strings and
// numbers copied as they stand. Nothing when the text holds anything whose
// written form the copy would not give byte for byte (a key with an escape,
// "<", ">", "&", U+2028/U+2029, an escape the writer spells otherwise, a
// number with an exponent or beyond a double's range, a repeated key, deep
// nesting, a top level other than an object, bad UTF-8): the caller then
// parses and writes it.
std::optional<std::string> compactStoredPayloadText(std::string_view text);

}  // namespace meshd::replication
