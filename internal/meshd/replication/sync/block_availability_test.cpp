// The block id of an availability read and the storage votes it lists.
#include "meshd/replication/sync/block_availability.h"

#include <gtest/gtest.h>

#include "meshd/frame/app_test_support.h"
#include "platform/json/writer.h"

namespace meshd::replication {
namespace {

using frame::test_support::execSQL;

// Only the two fixed ends are removed: an empty id, an inner slash, spaces and upper case all come
// through unchanged.
TEST(BlockAvailability, BlockIDIsThePathBetweenPrefixAndSuffix) {
  struct Case {
    const char* path;
    const char* id;
  } cases[] = {{"/block/abc/availability", "abc"},
               {"/block//availability", ""},
               {"/block/a/b/availability", "a/b"},
               {"/block/ ABC /availability", " ABC "}};
  // The path is printed on failure, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(blockAvailabilityBlockID(c.path), c.id) << c.path;
}

// Checks the filter by block, the order and the shape of a vote in one comparison. The row for b2
// is the newest of all, so it would show up first if the filter were lost.
TEST(BlockAvailability, VotesOfTheBlockNewestFirst) {
  frame::App app;
  frame::test_support::connect(app, "replication_block_availability");
  execSQL(
      app,
      "INSERT INTO data_availability_votes (block_id, storage_node, entry_hash, vote, signature, created_at)"
      " VALUES ('b1', 'n1', 'e1', 'available', 'sig', '2026-12-01 10:00:00+00'),"
      " ('b1', 'n2', 'e1', 'missing', '', '2026-12-01 11:00:00+00'),"
      " ('b2', 'n1', 'e2', 'available', 'sig', '2026-12-01 12:00:00+00')");
  const auto ctx = frame::test_support::dbTestContext();
  // Comparing the dumped text also pins the key order and the time format. The empty signature of
  // n2 must come out as false, not as a missing field.
  auto votes = platform::json::dump(blockAvailabilityVotes(app, ctx, "b1"));
  ASSERT_TRUE(votes);
  EXPECT_EQ(
      *votes,
      R"([{"created_at":"2026-12-01T11:00:00+00:00","entry_hash":"e1","signature_present":false,)"
      R"("storage_node":"n2","vote":"missing"},{"created_at":"2026-12-01T10:00:00+00:00","entry_hash":"e1",)"
      R"("signature_present":true,"storage_node":"n1","vote":"available"}])");
  // Blank ids and an app without a database give an empty list, not an error.
  for (const char* blank : {"", "  "}) EXPECT_EQ(blockAvailabilityVotes(app, ctx, blank).size(), 0u);
  frame::App noDatabase;
  EXPECT_EQ(blockAvailabilityVotes(noDatabase, ctx, "b1").size(), 0u);
}

}  // namespace
}  // namespace meshd::replication
