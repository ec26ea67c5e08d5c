// A quick reader for the one request shape that carries nearly all of lattix's work: a batch of verify
// items whose members are plain hex strings. It builds no JSON document; the texts it hands back point
// into the input. Whatever it does not recognise with certainty it declines, and the general JSON reader
// then answers that input, so replies never depend on which of the two read it.
#pragma once

#include <string_view>
#include <vector>

namespace lattix {

// The three members of one verify item, pointing into the scanned text.
struct ItemText {
  std::string_view m;
  std::string_view s;
  std::string_view p;
};

// True for a daemon request line that is exactly one object with the members "op" (the text
// "mldsa-verify-batch") and "items" (an array of verify items), in either order, with JSON white space
// anywhere between tokens. Each item must be an object with exactly the members "m", "s" and "p", each
// once, in any order. Every string must be printable ASCII without escapes. `items` receives the items in
// order; on false its content is unspecified.
bool scan_batch_request(std::string_view line, std::vector<ItemText>& items);

// The same for a whole standard-input batch: one array of verify items, white space around it allowed.
bool scan_item_array(std::string_view text, std::vector<ItemText>& items);

}  // namespace lattix
