// The projection of block_pubkey_bound events on a real database.
#include <gtest/gtest.h>

#include <string>

#include "meshd/replication/sync/projection_test_support.h"

namespace meshd::replication {
namespace {

using platform::json::Json;
using wallets::test_support::testWallet;

// Blank algorithm and profile go out as empty strings, not as absent fields, so a case that names
// only an id and a key puts the projection's defaults to the test.
Json bound(const std::string& blockID, const std::string& key, const std::string& algorithm = "",
           const std::string& profile = "") {
  return Json::obj({{"source", "block_pubkey"},
                    {"event_type", "block_pubkey_bound"},
                    {"block_id", blockID},
                    {"pub_key", key},
                    {"pub_key_algorithm", algorithm},
                    {"crypto_profile", profile}});
}

class BlockPubKeyProjection : public test_support::ProjectionTest {
 protected:
  void SetUp() override { connectApp("replication_block_pubkey"); }
  // The key is compared by its md5 to keep the expected rows short. The columns come back joined
  // by "|", and an id without a row gives "".
  std::string row(const std::string& id) {
    return q("SELECT id, md5(pub_key), pub_key_algorithm, crypto_profile FROM blocks_pubkey WHERE id = '" +
             id + "'");
  }
};

// The cases share one table and depend on their order: the first binds a1, and the repeat, the
// other key and the PQ_MLDSA65 case are judged against that row. The d4 cases need the id to stay
// unbound, so each of them also shows that the refusals before it stored nothing.
TEST_F(BlockPubKeyProjection, BindsUnknownBlocksAndRefusesBadOnes) {
  const std::string key = testWallet(0x11).signKey, other = testWallet(0x12).signKey;
  const std::string keyMD5 = q("SELECT md5('" + key + "')");
  struct Case {
    const char* name;
    Json payload;
    std::string want;
    std::string id;   // the row to look at
    std::string row;  // "" for none
  } cases[] = {
      {"defaults for blank algorithm and profile", bound("00000000000000a1", key), "projected",
       "00000000000000a1", "00000000000000a1|" + keyMD5 + "|ML-DSA-65|qor-pq-v1"},
      {"the same event again", bound("00000000000000a1", key), "projected", "00000000000000a1",
       "00000000000000a1|" + keyMD5 + "|ML-DSA-65|qor-pq-v1"},
      {"an upper-case id is lower-cased", bound(" 00000000000000B2 ", key, "", "p2"), "projected",
       "00000000000000b2", "00000000000000b2|" + keyMD5 + "|ML-DSA-65|p2"},
      {"fields wrapped under payload",
       Json::obj({{"source", "block_pubkey"}, {"payload", bound("00000000000000c3", key, "PQ_MLDSA65")}}),
       "projected", "00000000000000c3", "00000000000000c3|" + keyMD5 + "|PQ_MLDSA65|qor-pq-v1"},
      {"another key for a bound block", bound("00000000000000a1", other),
       "conflict:block_pubkey_conflict:00000000000000a1", "00000000000000a1",
       "00000000000000a1|" + keyMD5 + "|ML-DSA-65|qor-pq-v1"},
      {"PQ_MLDSA65 is compared as written", bound("00000000000000a1", key, "PQ_MLDSA65"),
       "conflict:block_pubkey_conflict:00000000000000a1", "00000000000000a1",
       "00000000000000a1|" + keyMD5 + "|ML-DSA-65|qor-pq-v1"},
      {"a padded key", bound("00000000000000d4", key + "=="),
       "conflict:block_pubkey_invalid_pub_key:00000000000000d4", "00000000000000d4", ""},
      {"a short key", bound("00000000000000d4", key.substr(0, 100)),
       "conflict:block_pubkey_invalid_pub_key:00000000000000d4", "00000000000000d4", ""},
      {"another algorithm", bound("00000000000000d4", key, "ed25519"),
       "conflict:block_pubkey_invalid_pub_key:00000000000000d4", "00000000000000d4", ""},
      {"a 15-digit id", bound("00000000000000e", key),
       "conflict:block_pubkey_invalid_block_id:00000000000000e", "00000000000000e", ""},
      {"a non-hex id", bound("000000000000000g", key),
       "conflict:block_pubkey_invalid_block_id:000000000000000g", "000000000000000g", ""},
  };
  // Outcome and row are both checked, since a conflict reply alone would not show that the stored
  // key was left as it was: after the other key is refused for a1, the row must still hold the md5
  // of the first.
  for (const auto& c : cases) {
    EXPECT_EQ(project(c.payload), c.want) << c.name;
    EXPECT_EQ(row(c.id), c.row) << c.name;
  }
}

TEST_F(BlockPubKeyProjection, StoredNullsMatchTheDefaults) {
  const std::string key = testWallet(0x13).signKey;
  // Inserted directly because the projection writes the default names as text, as the rows of the
  // test above show, and so would not leave these two columns NULL.
  exec("INSERT INTO blocks_pubkey (id, pub_key) VALUES ('00000000000000f5', '" + key + "')");
  EXPECT_EQ(project(bound("00000000000000f5", key)), "projected");
  EXPECT_EQ(project(bound("00000000000000f5", key, "ML-DSA-65", "qor-pq-v1")), "projected");
  // A NULL profile stands for qor-pq-v1 in the comparison, so qor-pq-v2 differs from it and is
  // refused, while the blank and the spelled-out defaults above both match.
  EXPECT_EQ(project(bound("00000000000000f5", key, "ML-DSA-65", "qor-pq-v2")),
            "conflict:block_pubkey_conflict:00000000000000f5");
  // Two matching events have been projected by now, and the columns are still NULL: a match does
  // not fill the defaults in.
  EXPECT_EQ(q("SELECT pub_key_algorithm, crypto_profile FROM blocks_pubkey WHERE id = '00000000000000f5'"),
            "NULL|NULL");
}

}  // namespace
}  // namespace meshd::replication
