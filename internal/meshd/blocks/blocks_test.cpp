// The block routes' pure parts: the block error text, id issue, and the key
// cache with a loader in place of the database; the keys the commit, the
// validate and a validate's billing check with, as their rows hold them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "meshd/blocks/block_bind.h"
#include "meshd/blocks/block_commit.h"
#include "meshd/blocks/block_errors.h"
#include "meshd/blocks/block_init.h"
#include "meshd/blocks/block_validate.h"
#include "meshd/blocks/blocks.h"
#include "meshd/blocks/pubkey_cache.h"
#include "meshd/blocks/validate_billing.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env_test_support.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"

namespace meshd::blocks {
namespace {

using namespace std::chrono_literals;

// A text that does not parse fails the test by an EXPECT and yields a default Json, so the caller
// still runs on and reports its own checks.
Json parse(std::string_view text) {
  auto j = platform::json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// The text is compared as a whole string, so a change in the order of code, message and details
// fails even though the JSON would mean the same. The code is then read back out of such a text,
// while a plain message that is not in that form becomes a body with a single error key.
TEST(BlockErrors, TextKeepsItsKeyOrder) {
  EXPECT_EQ(apiErrorString("BAD_REQUEST", "a \"b\""),
            R"({"code":"BAD_REQUEST","message":"a \"b\"","details":{}})");
  EXPECT_EQ(blockErrorCode(apiErrorString("NONCE_INVALID", "x")), "NONCE_INVALID");
  EXPECT_EQ(blockErrorBody("Некорректный pub_key блока"),
            Json::obj({{"error", "Некорректный pub_key блока"}}));
}

// Each body is parsed and an id is made from the parsed meta flag and zone. Meta goes by
// truthiness: false, "0" and an empty array count as unset, while an empty object and [0] count as
// set. The zone is matched without regard to case or outer spaces, and it wins over meta:
// MODULE_CODE with meta true gives fffe, not fffc.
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
      // An ordinary id must keep clear of each of these prefixes, not just the two that meta and
      // the system zone give.
      for (auto p : {"fff0", "fffb", "fffc", "fffd", "fffe", "ffff"})
        EXPECT_FALSE(id->starts_with(p)) << c.body;
    } else {
      EXPECT_TRUE(id->starts_with(c.prefix)) << c.body << " " << *id;
    }
  }
  // A zone that is not a string makes the input invalid rather than being ignored.
  auto unknown = parseBlockInitInput(0, parse(R"({"zone":true})"));
  EXPECT_FALSE(unknown.Valid);
  EXPECT_EQ(blockErrorCode(unknown.Error), "BAD_REQUEST");
  // Each issued id is recorded in the set, so 100 successful calls leaving exactly 100 entries
  // shows that no call handed out an id twice.
  std::set<std::string> issued;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(generateUniqueBlockID(true, "", issued));
  EXPECT_EQ(issued.size(), 100u);
}

// The cases pin the order of the checks through the first message given. The 15-digit id and the
// one ending in g are refused for their form although their key is bad too. A zone opens only its
// own prefix: module_code does not admit fffc, while system admits fff0, so that case gets as far
// as the key check. An upper-case id passes the form check and also fails on its key.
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
  // An amount counts as a signal by being present, even when it is 0; a blank string or a null
  // counts as absent.
  const Json zeroAmount = parse(R"({"amount":0})"), blankOnes = parse(R"({"memo":" ","op":null})");
  EXPECT_TRUE(batchHasMoneyFlowSignal({&zeroAmount}));
  EXPECT_FALSE(batchHasMoneyFlowSignal({&blankOnes}));
}

// Drives the cache alone, with no database: a test puts rows in bound, and loads tells whether a
// lookup was answered from the cache or reached the loader.
class PubKeyCache : public ::testing::Test {
 protected:
  blockPubKeyCache cache;
  std::atomic<int> loads{0};
  blockPubKeyRecords bound;
  blockPubKeyLoader loader = [this](const platform::Context&, const std::vector<std::string>& ids) {
    ++loads;
    blockPubKeyRecords out;
    // An id that is not bound is left out of the result; that absence is what the cache stores as
    // a negative entry.
    for (const auto& id : ids)
      if (auto it = bound.find(id); it != bound.end()) out.insert(*it);
    return platform::Result<blockPubKeyRecords>(out);
  };
  // The positive life is fixed at 300 s, longer than a test runs, so only negative entries can
  // expire here.
  platform::Result<blockPubKeyRecords> get(std::vector<std::string> ids,
                                           std::chrono::nanoseconds neg = 500ms) {
    return cache.lookup(platform::Context(), ids, 300s, neg, loader);
  }
};

// The first lookup caches a miss for 500 ms, so binding the key right after it changes nothing
// yet, and the padded upper-case spelling hits the same entry with loads still at 1. A lookup's
// TTL applies to what it stores, not to entries already there, so passing 1 ns does not shorten
// the first miss.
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
  // The miss has expired by now, and both spellings become one id, so this costs a single load and
  // brings the count to 2. The lookup after it is answered by the positive entry.
  auto found = get({"00000000000000aa", "00000000000000AA"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("00000000000000aa").PublicKey, "key");
  EXPECT_EQ(loads.load(), 2);
  ASSERT_TRUE(get({"00000000000000aa"}));
  EXPECT_EQ(loads.load(), 2);
}

// The sizes are chosen to pass the bound by one: 16384 - 100 + 1 = 16285 fresh ids and 100 stale
// ones make 16385. The stale entries expire at now - 1 s + 1 ms, already past when the second
// store sweeps, so 16285 remain. The first store holds only 100 entries and sweeps nothing.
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
  // A bind that needed a second connection while holding the first could not get one; the 2 s
  // limit turns that wait into a failed assertion instead of a hung test.
  auto done = insertBlockPubKeysBatchWithRetry(app, platform::Context().with_timeout(2s), {in});
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_TRUE(done->contains("blk_one_conn"));
  // The count must be exactly 1: 0 would mean the key was bound without its event, 2 that the
  // event was written twice.
  EXPECT_EQ(frame::test_support::rowsText(*app.hotPool(),
                                          "SELECT count(*) FROM relay_sync_events WHERE event_type = "
                                          "'block_pubkey_bound' AND entity_id = 'blk_one_conn'"),
            "1");
}

// A stand-in public key of the right size (no check here verifies).
traffic::Bytes keyBytes(uint8_t b) {
  return traffic::Bytes(frame::kMLDSA65PublicKeyBytes, b);
}
// The unpadded base64url text as the key column holds it: 1952 bytes become 2603 characters.
std::string keyText(uint8_t b) {
  return frame::encodeBase64URLRaw(keyBytes(b));
}
// "none" cannot be mistaken for a key, since hex text has no such letters as n or o.
std::string hexOf(const std::optional<traffic::Bytes>& key) {
  return key ? platform::crypto::hexEncode(platform::crypto::ByteView(*key)) : std::string("none");
}

// The keys a block's commit (through the App's key cache) and validate (read
// with the nonce) are checked with: the row's, as it is when read, its
// decoding made with the row; a row changed is what the next read checks with.
class BlockKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    frame::test_support::connect(app_, "blocks_keys");
    // Without this state fetchBlockPubKeyRecords would query the database directly, and the commit
    // side would not go through the cache at all.
    app_.blocks = newState(app_);
    // A found key lives no longer than this test's next read.
    env_.set("RELAY_BLOCK_PUBKEY_CACHE_TTL", "1ns");
  }
  void exec(const std::string& sql) { frame::test_support::execSQL(app_, sql); }
  // The commit's key of the block, else its refusal.
  std::string commitKey() {
    auto keys = fetchBlockPubKeyRecords(app_, platform::Context().with_timeout(5s), {kBlock});
    if (!keys) return "lookup: " + keys.error().message();
    auto it = keys->find(kBlock);
    if (it == keys->end()) return "not bound";
    // The nonce and signature only need to be well formed: the item is built here, not verified,
    // so the outcome depends on the key.
    blockCommitInput in;
    in.NormalizedID = kBlock;
    in.Nonce = "n";
    in.Signature = "00ff";
    auto built = buildCommitVerifyItem(it->second, in);
    return built.Item ? hexOf(built.Item->PublicKey) : built.Reason;
  }
  // The validate's counterpart of commitKey. The test inserts no nonce row, so the key has to come
  // back in a record even when its nonce is absent.
  std::string validateKey() {
    auto records =
        fetchBlockValidateRecords(app_, platform::Context().with_timeout(5s), {"nonce-1"}, {kBlock});
    if (!records) return "lookup: " + records.error().message();
    auto it = records->find(blockValidateKey("nonce-1", kBlock));
    if (it == records->end() || !it->second.HasPubKey) return "not bound";
    return hexOf(it->second.Key.decodedKey());
  }

  static constexpr const char* kBlock = "00000000000000b1";
  frame::test_support::EnvGuard env_;
  frame::App app_;
};

// The cases run in order on one row, each changing what the one before left, and the UPDATE needs
// no WHERE because the table holds just that row. The ED25519 case stores a well-formed key, so
// only its algorithm can refuse it. The last case sets the algorithm to NULL, which the queries
// must read as ML-DSA-65.
TEST_F(BlockKeys, EachCheckTakesTheKeyAsItsRowHoldsIt) {
  exec("INSERT INTO blocks_pubkey (id, pub_key) VALUES ('" + std::string(kBlock) + "', '" + keyText(1) +
       "')");
  struct Case {
    const char* name;
    std::string set;  // the row's columns
    std::string want;
  } cases[] = {
      {"as bound", "", hexOf(keyBytes(1))},
      {"another key", "pub_key = '" + keyText(2) + "'", hexOf(keyBytes(2))},
      {"a text that is no key", "pub_key = 'abcd'", "none"},
      {"another algorithm", "pub_key = '" + keyText(2) + "', pub_key_algorithm = 'ED25519'", "none"},
      {"the first key again", "pub_key = '" + keyText(1) + "', pub_key_algorithm = NULL", hexOf(keyBytes(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.set.empty()) exec("UPDATE blocks_pubkey SET " + c.set);
    // The second read must agree with the first, so a result cannot depend on whether the row was
    // just changed.
    for (int read = 0; read < 2; ++read) {
      // The two sides show an undecodable key differently: the commit refuses to build its item
      // with bad_pubkey, while the validate returns a record whose decoding is empty.
      EXPECT_EQ(commitKey(), c.want == "none" ? "bad_pubkey" : c.want);
      EXPECT_EQ(validateKey(), c.want);
    }
  }
}

// The decoding a record carries is the one checked, not the text decoded again.
TEST(BlockKeyRecords, TheCarriedDecodingIsTheOneChecked) {
  // The text would decode to nothing, so an item can be built only from the carried bytes.
  blockPubKeyRecord block{"not a key", "ML-DSA-65",
                          std::make_shared<const std::optional<traffic::Bytes>>(keyBytes(7))};
  blockCommitInput in;
  in.NormalizedID = "00000000000000b2";
  in.Nonce = "n";
  in.Signature = "00ff";
  auto built = buildCommitVerifyItem(block, in);
  ASSERT_TRUE(built.Item) << built.Reason;
  EXPECT_EQ(built.Item->PublicKey, keyBytes(7));
}

// A billing's payer, with the decoding its signing record carries.
TEST(BlockKeyRecords, TheBillingChecksThePayersCarriedDecoding) {
  blockValidateBilling billing;
  billing.Order = {"read",
                   std::string(32, 'P'),
                   std::string(32, 'S'),
                   std::string(32, 'R'),
                   "0.000002000",
                   "0.000001000",
                   1,
                   "m",
                   1'700'000'000'000'000,
                   "00ff",
                   "00fe"};
  // As above, the text is no key, so falling back to it could not give the bytes expected below.
  wallets::walletSigningRecord payer{"not a key", "ML-DSA-65", ""};
  payer.DecodedKey = std::make_shared<const std::optional<std::vector<std::uint8_t>>>(keyBytes(8));
  auto legs = blockValidateBillingChecks(billing, {{billing.Order.WalletID, payer}});
  ASSERT_EQ(legs.Error, "");
  // One billing gives two items to verify, and both must use the payer's key; the size is asserted
  // first so that an empty list cannot pass the loop.
  ASSERT_EQ(legs.Items.size(), 2u);
  for (const auto& item : legs.Items) EXPECT_EQ(item.PublicKey, keyBytes(8));
}

}  // namespace
}  // namespace meshd::blocks
