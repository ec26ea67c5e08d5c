// lattix's daemon line reader: the quick scanner and nlohmann-json must give
// the same answer for every line. Whatever the scanner accepts, the JSON
// library reads as one object of exactly "op" (the batch op) and "items",
// whose items are objects of exactly the texts "m", "s" and "p" the scanner
// found; the same holds for a standard-input batch, one array of items.
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "lattix/request_scan.h"

using meshd::fuzz::shown;
using nlohmann::json;

namespace {

void sameItems(const json& list, const std::vector<lattix::ItemText>& items, std::string_view text) {
  FUZZ_CHECK(list.is_array() && list.size() == items.size(), "item count differs: " + shown(text));
  for (size_t i = 0; i < items.size(); ++i) {
    const json& it = list[i];
    FUZZ_CHECK(it.is_object() && it.size() == 3, "item is not three members: " + shown(text));
    const std::pair<const char*, std::string_view> members[] = {
        {"m", items[i].m}, {"s", items[i].s}, {"p", items[i].p}};
    for (const auto& [key, seen] : members) {
      FUZZ_CHECK(it.contains(key) && it[key].is_string() && it[key].get_ref<const std::string&>() == seen,
                 std::string("member ") + key + " differs: " + shown(text));
    }
  }
}

json readWhole(std::string_view text, bool& ok) {
  ok = true;
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception&) {
    ok = false;
    return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = meshd::fuzz::asText(data, size);
  std::vector<lattix::ItemText> items;

  if (lattix::scan_batch_request(line, items)) {
    bool ok = false;
    const json doc = readWhole(line, ok);
    FUZZ_CHECK(ok, "scanner took a line the JSON library refuses: " + shown(line));
    FUZZ_CHECK(doc.is_object() && doc.size() == 2 && doc.contains("op") && doc.contains("items"),
               "not an object of op and items: " + shown(line));
    FUZZ_CHECK(doc["op"] == "mldsa-verify-batch", "op differs: " + shown(line));
    sameItems(doc["items"], items, line);
  }
  if (lattix::scan_item_array(line, items)) {
    bool ok = false;
    const json doc = readWhole(line, ok);
    FUZZ_CHECK(ok, "scanner took a batch the JSON library refuses: " + shown(line));
    sameItems(doc, items, line);
  }
  return 0;
}
