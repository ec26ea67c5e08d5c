#include "platform/db/copy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/db/test_support.h"

namespace platform::db::test {
namespace {

using CopiedRow = std::vector<std::optional<std::string>>;

CopyRowSink copiedInto(std::vector<CopiedRow>& rows) {
  return [&rows](std::span<const CopyField> fields) -> Status {
    CopiedRow row;
    for (const auto& f : fields) row.emplace_back(f ? std::optional<std::string>(*f) : std::nullopt);
    rows.push_back(std::move(row));
    return {};
  };
}

// Whether the connection still answers after what the test did to it.
void expectStillAnswers(Conn& c) {
  auto rows = c.query(test_ctx(), "SELECT 1");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ((*rows)[0].text(0), "1");
}

TEST_F(DbTest, CopyOutHandsOverEveryRowAsTheServerHasIt) {
  auto c = acquire();
  std::vector<CopiedRow> rows;
  // Texts that the text and CSV forms of COPY would escape, NULLs, an empty
  // text and non-ASCII text; a bytea arrives as its bytes.
  auto st = copy_out_rows(test_ctx(), c,
                          "SELECT v, n FROM (VALUES (1, E'tab\\there\\nline\\\\back', 1), (2, NULL, NULL),"
                          " (3, '', 3), (4, 'ёж 🦔 \"q\"', 4), (5, '\\N', 5)) AS t(i, v, n) ORDER BY i",
                          copiedInto(rows));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto int4 = [](char b) { return std::optional<std::string>(std::string("\0\0\0", 3) + b); };
  const std::vector<CopiedRow> want = {{"tab\there\nline\\back", int4(1)},
                                       {std::nullopt, std::nullopt},
                                       {"", int4(3)},
                                       {"ёж 🦔 \"q\"", int4(4)},
                                       {"\\N", int4(5)}};
  EXPECT_EQ(rows, want);

  rows.clear();
  st = copy_out_rows(test_ctx(), c, "SELECT '\\x00ff'::bytea WHERE false", copiedInto(rows));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(rows.empty());
  st = copy_out_rows(test_ctx(), c, "SELECT '\\x00ff'::bytea", copiedInto(rows));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(rows, (std::vector<CopiedRow>{{std::string("\0\xff", 2)}}));
  expectStillAnswers(c);
}

TEST_F(DbTest, CopyOutThatFailsOrIsStoppedLeavesAUsableConnection) {
  auto c = acquire();
  const std::string many = "SELECT i::text FROM generate_series(1, 2000000) AS i";
  struct Case {
    const char* name;
    std::string select;
    Context ctx;
    int stopAfter;  // rows the sink takes before it fails; -1 never
    ErrorCode code;
  } cases[] = {
      {"a statement the server refuses", "SELECT nope FROM nowhere", test_ctx(), -1, ErrorCode::Database},
      {"an error half-way through the rows", "SELECT 1 / (3 - i) FROM generate_series(1, 5) AS i", test_ctx(),
       -1, ErrorCode::Database},
      {"the sink refuses a row", many, test_ctx(), 10, ErrorCode::Internal},
      {"the deadline passes", many + " CROSS JOIN generate_series(1, 50)", Context().with_timeout(300ms), -1,
       ErrorCode::Timeout},
  };
  for (auto& k : cases) {
    int taken = 0;
    auto st = copy_out_rows(k.ctx, c, k.select, [&](std::span<const CopyField>) -> Status {
      if (k.stopAfter >= 0 && taken >= k.stopAfter) return fail(ErrorCode::Internal, "enough");
      ++taken;
      return {};
    });
    ASSERT_FALSE(st.has_value()) << k.name;
    EXPECT_EQ(st.error().code(), k.code) << k.name << ": " << st.error().message();
    if (k.stopAfter >= 0) {
      EXPECT_EQ(taken, k.stopAfter) << k.name;
    }
    EXPECT_FALSE(c.broken()) << k.name;
    expectStillAnswers(c);
  }
}

TEST(BinaryCopyParser, RowsSplitAnywhereAreTheSameRows) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const std::string header = std::string("PGCOPY\n\377\r\n\0", 11) + be32(0) + be32(3) + "ext";
  const std::string stream = header + std::string("\0\2", 2) + be32(2) + "ab" + be32(0xffffffff) +
                             std::string("\0\1", 2) + be32(0) + std::string("\xff\xff", 2);
  const std::vector<CopiedRow> want = {{"ab", std::nullopt}, {""}};
  for (size_t piece : {stream.size(), size_t{1}, size_t{2}, size_t{5}, size_t{7}}) {
    std::vector<CopiedRow> rows;
    const CopyRowSink sink = copiedInto(rows);
    BinaryCopyParser parser(sink);
    for (size_t at = 0; at < stream.size(); at += piece) {
      auto st = parser.feed(std::string_view(stream).substr(at, piece));
      ASSERT_TRUE(st.has_value()) << piece << ": " << st.error().message();
    }
    EXPECT_TRUE(parser.finished()) << piece;
    EXPECT_EQ(rows, want) << piece;
  }
  std::vector<CopiedRow> rows;
  const CopyRowSink sink = copiedInto(rows);
  BinaryCopyParser bad(sink);
  EXPECT_FALSE(bad.feed("PGCOPY\n\377\r\n\1" + be32(0) + be32(0)).has_value());
}

}  // namespace
}  // namespace platform::db::test
