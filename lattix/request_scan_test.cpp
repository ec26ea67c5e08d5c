// The quick request reader against the general JSON reader: whatever it accepts must mean to nlohmann-json
// exactly what it means to the quick reader, or the daemon's replies would depend on which one read a line.
#include "lattix/request_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace lattix {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;

// The general reader's view of an accepted request: one object whose only members are "op" with the
// batch op and "items" with the same items, member for member.
::testing::AssertionResult same_as_general_reader(const std::string& text, bool whole_request,
                                                  const std::vector<ItemText>& items) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return ::testing::AssertionFailure() << "accepted, but the JSON reader refuses it: " << e.what();
  }
  const json* list = &doc;
  if (whole_request) {
    if (!doc.is_object() || doc.size() != 2 || !doc.contains("op") || !doc.contains("items"))
      return ::testing::AssertionFailure() << "not an object of op and items: " << doc.dump();
    if (doc["op"] != "mldsa-verify-batch") return ::testing::AssertionFailure() << "op is " << doc["op"];
    list = &doc["items"];
  }
  if (!list->is_array() || list->size() != items.size())
    return ::testing::AssertionFailure() << "items differ in number: " << list->dump();
  for (size_t i = 0; i < items.size(); ++i) {
    const json& it = (*list)[i];
    if (!it.is_object() || it.size() != 3) return ::testing::AssertionFailure() << "item " << i << ": " << it;
    const std::pair<const char*, std::string_view> members[] = {
        {"m", items[i].m}, {"s", items[i].s}, {"p", items[i].p}};
    for (const auto& [key, seen] : members) {
      if (!it.contains(key) || !it[key].is_string() || it[key].get<std::string>() != seen)
        return ::testing::AssertionFailure() << "item " << i << " member " << key << ": " << it;
    }
  }
  return ::testing::AssertionSuccess();
}

std::string request(const std::string& items) {
  return R"({"op":"mldsa-verify-batch","items":[)" + items + "]}";
}

const std::string kItem = R"({"m":"00ff","s":"0123456789abcdef0123","p":"ABCDEF0123456789abcd"})";

TEST(RequestScan, AcceptsTheBatchFormsItCanReadAlone) {
  const std::string accepted[] = {
      request(""),
      request(kItem),
      request(kItem + "," + R"({"m":"","s":"","p":""})" + "," + kItem),
      R"({"items":[)" + kItem + R"(],"op":"mldsa-verify-batch"})",
      request(R"({"p":"ab","m":"cd","s":"ef"})"),
      " \t{ \"op\" : \"mldsa-verify-batch\" ,\r\n\"items\" : [ " + kItem + " , " + kItem + " ] } \r",
      request(R"({"m":"0x","s":"zz!","p":" ~"})"),  // not hex: the verifier says so, as for any reader
  };
  for (const std::string& line : accepted) {
    std::vector<ItemText> items;
    ASSERT_TRUE(scan_batch_request(line, items)) << line;
    EXPECT_TRUE(same_as_general_reader(line, true, items)) << line;
  }
  std::vector<ItemText> items;
  const std::string reordered = request(R"({"p":"ab","m":"cd","s":"ef"})");  // the views point into it
  ASSERT_TRUE(scan_batch_request(reordered, items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].m, "cd");
  EXPECT_EQ(items[0].s, "ef");
  EXPECT_EQ(items[0].p, "ab");

  for (const std::string& text : {"[]"s, " [ ] \n"s, "[" + kItem + "," + kItem + "]"s}) {
    ASSERT_TRUE(scan_item_array(text, items)) << text;
    EXPECT_TRUE(same_as_general_reader(text, false, items)) << text;
  }
}

TEST(RequestScan, LeavesEverythingElseToTheGeneralReader) {
  const std::string declined[] = {
      "",
      " ",
      R"({"op":"ping"})",
      R"({"op":"mldsa-verify","m":"","s":"","p":""})",
      R"({"op":"mldsa-verify-batch"})",
      R"({"items":[]})",
      R"({"op":"mldsa-verify-batch","items":{}})",
      R"({"op":"mldsa-verify-batch","items":[],"op":"mldsa-verify-batch"})",
      R"({"op":"mldsa-verify-batch","items":[],"x":1})",
      R"({"op":"mldsa-verify-batch","items":[],"items":[]})",
      R"({"op":"mldsa-verify-batch","items":[]}{"op":"ping"})",
      R"({"op":"mldsa-verify-batch","items":[]} x)",
      R"({"op":"mldsa-verify-batch","items":[] /* c */})",
      R"({"op":"mldsa-verify-batch","items":[)",
      R"({"op":"mldsa-verify-batch","items":[],})",
      R"({"op":"mldsa-verify-batch\u0020","items":[]})",
      R"({"\u006fp":"mldsa-verify-batch","items":[]})",
      request(R"({"m":"","s":""})"),
      request(R"({"m":"","s":"","p":"","x":""})"),
      request(R"({"m":"","s":"","p":"","m":""})"),
      request(R"({"m":"","s":"","p":1})"),
      request(R"({"m":"","s":null,"p":""})"),
      request(R"({"m":"\u0030","s":"","p":""})"),
      request(R"({"m":"a\"b","s":"","p":""})"),
      request("5"),
      request("[]"),
      request(kItem + ","),
      request("," + kItem),
      request(R"({"m":"é","s":"","p":""})"),
      "[]",
  };
  for (const std::string& line : declined) {
    std::vector<ItemText> items;
    EXPECT_FALSE(scan_batch_request(line, items)) << line;
  }
  for (const std::string& text :
       {""s, "{}"s, "[] []"s, "[1]"s, "["s, "[" + kItem + ",]"s, "\xEF\xBB\xBF[]"s}) {
    std::vector<ItemText> items;
    EXPECT_FALSE(scan_item_array(text, items)) << text;
  }
}

// Every byte a JSON string may not hold raw, and the escape, at every offset of a long string (the word-wise
// check and its byte-wise tail alike).
TEST(RequestScan, DeclinesStringsWithAnyByteOutsidePrintableAscii) {
  const std::string bad_bytes = {'\0', '\t', '\n', '\x1f', '\x7f', '\x80', '\xc3', '\xff', '\\'};
  const std::string clean(37, 'a');
  for (size_t at = 0; at < clean.size(); ++at) {
    for (char bad : bad_bytes) {
      std::string value = clean;
      value[at] = bad;
      const std::string line = request(R"({"m":")" + value + R"(","s":"","p":""})");
      std::vector<ItemText> items;
      EXPECT_FALSE(scan_batch_request(line, items))
          << "byte " << int(static_cast<unsigned char>(bad)) << " at " << at;
    }
  }
  for (char c = 0x20; c < 0x7f; ++c) {
    if (c == '"' || c == '\\') continue;
    const std::string line = request(R"({"m":")" + std::string(19, c) + R"(","s":"","p":""})");
    std::vector<ItemText> items;
    ASSERT_TRUE(scan_batch_request(line, items)) << c;
    EXPECT_TRUE(same_as_general_reader(line, true, items)) << c;
  }
}

// Random edits of valid requests: the quick reader may decline any of them, but what it accepts the
// general reader must read the same way.
TEST(RequestScan, RandomEditsNeverChangeTheMeaning) {
  std::mt19937 rng(20240611);
  const std::string alphabet = std::string("{}[]:,\"\\ \t\r\nmspo01afx-") + '\0' + "\x1f\x7f\xc3\xa9";
  const std::string seeds[] = {
      request(kItem + "," + kItem),
      request(R"({"m":"","s":"","p":""})"),
      R"({"items":[)" + kItem + R"(],"op":"mldsa-verify-batch"})",
  };
  int accepted = 0, declined = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % (text.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    const bool whole = round % 2 == 0;
    if (!whole) {
      // The same edits on the bare array of the standard-input batch.
      const size_t open = text.find('[');
      const size_t close = text.rfind(']');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      text = text.substr(open, close - open + 1);
    }
    std::vector<ItemText> items;
    const bool ok = whole ? scan_batch_request(text, items) : scan_item_array(text, items);
    if (!ok) {
      ++declined;
      continue;
    }
    ++accepted;
    EXPECT_TRUE(same_as_general_reader(text, whole, items)) << text;
  }
  // Both outcomes occur, or the test proves nothing.
  EXPECT_GT(accepted, 500);
  EXPECT_GT(declined, 500);
}

}  // namespace
}  // namespace lattix
