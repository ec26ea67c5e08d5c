// The block routes' pure parts: the block error text, id issue, and the key
// cache with a loader in place of the database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "meshd/blocks/block_bind.h"
#include "meshd/blocks/block_errors.h"
#include "meshd/blocks/block_init.h"
#include "meshd/blocks/pubkey_cache.h"
#include "meshd/frame/app_test_support.h"
#include "platform/json/reader.h"

namespace meshd::blocks {
namespace {

using namespace std::chrono_literals;

Json parse(std::string_view text) {
  auto j = platform::json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

TEST(BlockErrors, TextKeepsItsKeyOrder) {
  EXPECT_EQ(apiErrorString("BAD_REQUEST", "a \"b\""),
            R"({"code":"BAD_REQUEST","message":"a \"b\"","details":{}})");
  EXPECT_EQ(blockErrorCode(apiErrorString("NONCE_INVALID", "x")), "NONCE_INVALID");
  EXPECT_EQ(blockErrorBody("Некорректный pub_key блока"),
            Json::obj({{"error", "Некорректный pub_key блока"}}));
}

TEST(BlockInit, MetaFlagAndZoneChooseThePrefix) {
  struct Case {
    const char* body;
    std::string prefix;  // "" : outside every reserved zone
  } cases[] = {
      {"{}", ""},
      {R"({"meta":false})", ""},
      {R"({"meta":"0"})", ""},
      {R"({"meta":[]})", ""},
      {R"({"meta":true})", "fffc"},
      {R"({"meta":1})", "fffc"},
      {R"({"meta":"yes"})", "fffc"},
      {R"({"meta":{}})", "fffc"},
      {R"({"meta":[0]})", "fffc"},
      {R"({"zone":" System "})", "fff0"},
      {R"({"zone":"MODULE_CODE","meta":true})", "fffe"},
  };
  for (const auto& c : cases) {
    auto in = parseBlockInitInput(0, parse(c.body));
    ASSERT_TRUE(in.Valid) << c.body << " " << in.Error;
    auto id = generateBlockID(in.Meta, in.Zone);
    ASSERT_TRUE(id) << c.body;
    EXPECT_TRUE(isBlockID(*id)) << *id;
    if (c.prefix.empty()) {
      for (auto p : {"fff0", "fffb", "fffc", "fffd", "fffe", "ffff"})
        EXPECT_FALSE(id->starts_with(p)) << c.body;
    } else {
      EXPECT_TRUE(id->starts_with(c.prefix)) << c.body << " " << *id;
    }
  }
  auto unknown = parseBlockInitInput(0, parse(R"({"zone":true})"));
  EXPECT_FALSE(unknown.Valid);
  EXPECT_EQ(blockErrorCode(unknown.Error), "BAD_REQUEST");
  std::set<std::string> issued;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(generateUniqueBlockID(true, "", issued));
  EXPECT_EQ(issued.size(), 100u);
}

TEST(BlockBind, IdFormAndReservedZones) {
  const std::string key(2603, 'A');  // not a 1952-byte key: only reached once the id passes
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"block_id":"0123456789abcde","pub_key":"k"})", "block_id должен быть 16 hex-символов (0-9, a-f)"},
      {R"({"block_id":"0123456789abcdeg","pub_key":"k"})", "block_id должен быть 16 hex-символов (0-9, a-f)"},
      {R"({"block_id":"fff0000000000001","pub_key":"k"})", "block_id в зарезервированной зоне (fff0*)"},
      {R"({"block_id":"fffc000000000001","pub_key":"k","zone":"module_code"})",
       "block_id в зарезервированной зоне (fffc*)"},
      {R"({"block_id":"fff0000000000001","pub_key":"k","zone":"system"})",
       "pub_key не соответствует algorithm transport"},
      {R"({"block_id":"0123456789ABCDEF","pub_key":"abcd"})", "pub_key не соответствует algorithm transport"},
      {R"({"pub_key":"k"})", "block_id и pub_key обязательны"},
  };
  for (const auto& c : cases) {
    auto in = parseBlockBindInput(0, parse(c.body));
    EXPECT_FALSE(in.Valid) << c.body;
    EXPECT_EQ(parse(in.Error).find("message")->as_string(), c.message) << c.body;
  }
  const Json zeroAmount = parse(R"({"amount":0})"), blankOnes = parse(R"({"memo":" ","op":null})");
  EXPECT_TRUE(batchHasMoneyFlowSignal({&zeroAmount}));
  EXPECT_FALSE(batchHasMoneyFlowSignal({&blankOnes}));
}

class PubKeyCache : public ::testing::Test {
 protected:
  blockPubKeyCache cache;
  std::atomic<int> loads{0};
  blockPubKeyRecords bound;
  blockPubKeyLoader loader = [this](const platform::Context&, const std::vector<std::string>& ids) {
    ++loads;
    blockPubKeyRecords out;
    for (const auto& id : ids)
      if (auto it = bound.find(id); it != bound.end()) out.insert(*it);
    return platform::Result<blockPubKeyRecords>(out);
  };
  platform::Result<blockPubKeyRecords> get(std::vector<std::string> ids,
                                           std::chrono::nanoseconds neg = 500ms) {
    return cache.lookup(platform::Context(), ids, 300s, neg, loader);
  }
};

TEST_F(PubKeyCache, AMissingKeyIsRememberedBrieflyAndAFoundOneLong) {
  ASSERT_TRUE(get({"00000000000000aa"}));
  bound["00000000000000aa"] = {"key", "ML-DSA-65"};
  auto stillMissing = get({" 00000000000000AA "});
  ASSERT_TRUE(stillMissing);
  EXPECT_TRUE(stillMissing->empty());
  EXPECT_EQ(loads.load(), 1);
  auto later = get({"00000000000000aa"}, 1ns);  // a negative entry that lives 1 ns is stale at once
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());  // the first entry still lives its 500 ms
  std::this_thread::sleep_for(600ms);
  auto found = get({"00000000000000aa", "00000000000000AA"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("00000000000000aa").PublicKey, "key");
  EXPECT_EQ(loads.load(), 2);
  ASSERT_TRUE(get({"00000000000000aa"}));
  EXPECT_EQ(loads.load(), 2);
}

TEST_F(PubKeyCache, AStorePastTheBoundSweepsOnlyExpiredEntries) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> fresh, stale;
  for (size_t i = 0; i < kBlockPubKeyCacheSweepAbove - 100 + 1; ++i) fresh.push_back("f" + std::to_string(i));
  for (int i = 0; i < 100; ++i) stale.push_back("s" + std::to_string(i));
  cache.store(stale, {}, 300s, 1ms, now - 1s);
  cache.store(fresh, {}, 300s, 300s, now);
  EXPECT_EQ(cache.size(), fresh.size());
}

// The sync log lookup is made before the bind takes its connection: with one
// connection free, the bind and its key event are written together.
TEST(BlockBindStore, TheKeyEventIsWrittenWithOnlyOneConnectionFree) {
  frame::App app;
  frame::test_support::connect(app, "blocks_bind_one_connection");
  auto taken = frame::test_support::takeEveryConnection(*app.hotPool());
  ASSERT_FALSE(taken.empty());
  taken.release(1);
  blockBindInput in;
  in.NormalizedID = "blk_one_conn";
  in.PubKey = "key";
  in.PubKeyAlgorithm = "ML-DSA-65";
  in.CryptoProfile = "test";
  auto done = insertBlockPubKeysBatchWithRetry(app, platform::Context().with_timeout(2s), {in});
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_TRUE(done->contains("blk_one_conn"));
  EXPECT_EQ(frame::test_support::rowsText(*app.hotPool(),
                                          "SELECT count(*) FROM relay_sync_events WHERE event_type = "
                                          "'block_pubkey_bound' AND entity_id = 'blk_one_conn'"),
            "1");
}

}  // namespace
}  // namespace meshd::blocks
