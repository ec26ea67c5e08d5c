/*
 * Checks the payload refusals at three levels, from pure functions up to the step that answers a
 * request. Table rows feed small JSON texts to earlyRejectReason with a fixed clock, and the cache
 * tests pass in their own instants, so neither has to sleep. The EarlyRejectStep fixture then runs
 * rejectEarlyRoutePayload against an App whose State holds the negative cache and the counters: a
 * request is looked up in the cache first, then checked, and a refusal is counted and stored for
 * its repeat. Settings come from environment variables read during the calls, so tests that depend
 * on them clear them first and change them between calls.
 */
#include "meshd/traffic/early_reject.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/env_test_support.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/traffic/admission.h"
#include "meshd/traffic/state.h"
#include "meshd/traffic/traffic.h"
#include "platform/json/reader.h"

namespace meshd::traffic {
namespace {

using namespace std::chrono_literals;
using frame::App;
using frame::test_support::EnvGuard;
using frame::test_support::FakeWriter;
using platform::json::Json;

// Microseconds since the Unix epoch, the unit of the timestamp fields. Fixing the clock here lets
// the window rows hit its edges to the microsecond.
constexpr int64_t kNow = 1'700'000'000'000'000;
const std::string kWallet = "abcdefghijklmnopqrstuvwxyz012345";  // 32 letters and digits
// 31 characters, one below the accepted length. It is built from kWallet, so it has to stay below
// it: globals of one source file are initialised in order of definition.
const std::string kShortWallet = kWallet.substr(1);

// A text that does not parse records a failure and yields a default Json, so the remaining rows of
// a table still run. ASSERT_TRUE cannot be used here, since it needs a function returning void.
Json parsed(const std::string& text) {
  auto j = platform::json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// The value is pasted in as raw JSON, so the caller picks its type: 12345 becomes a number,
// quoted("12345") a text, and "null" a real null.
std::string field(std::string_view key, const std::string& jsonValue) {
  return "{\"" + std::string(key) + "\":" + jsonValue + "}";
}
// Adds the quotes without escaping anything. A test that wants a tab writes "\\t", which reaches
// the parser as the two-character JSON escape and becomes a tab there.
std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// Puts the settings back to unset so that the defaults apply, whatever the shell or an earlier
// table row had set. A new setting that these tests depend on belongs in this list too.
void clearEnv(EnvGuard& env) {
  for (const char* k : {"RELAY_EARLY_REJECT_ENABLED", "RELAY_NEGATIVE_CACHE_ENABLED",
                        "RELAY_NEGATIVE_CACHE_TTL_MS", "READ_MAX_BLOCKS"})
    env.unset(k);
}

// One table row; an empty reason means the payload has to pass.
struct Case {
  std::string route, payload, reason;
};

// Uses EXPECT, so one wrong row does not hide the others, and prints route and payload because the
// line number is the same for every row.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(earlyRejectReason(c.route, parsed(c.payload), kNow), c.reason) << c.route << " " << c.payload;
  }
}

// Absent, null and blank fields pass; a check applies once there is something to look at. Wallet
// ids are trimmed and then need exactly 32 letters or digits, and a JSON number is refused. An
// amount may be a number or text with one decimal point or comma, while amount_units must be a
// whole number above zero. Signature texts pass with letters, digits, - and _, whereas the +, /
// and = of ordinary base64 are refused. Rows with two bad fields pin the order: amounts before
// signatures, and signature before delegate_pubkey.
TEST(EarlyRejectReason, WalletTransfer) {
  const std::string r = "/wallet/transfer";
  runCases({
      {r, "{}", ""},
      {r, field("sender", quoted(kWallet)), ""},
      {r, field("sender", quoted("  " + kWallet + "\\t")), ""},
      {r, field("sender", "null"), ""},
      {r, field("sender", quoted("   ")), ""},
      {r, field("sender", quoted(kShortWallet)), "sender_format"},
      {r, field("sender", quoted(kWallet + "a")), "sender_format"},
      {r, field("sender", quoted(kShortWallet + "-")), "sender_format"},
      {r, field("sender", "12345"), "sender_format"},
      {r, field("from_wallet_id", quoted("x")), "from_wallet_id_format"},
      {r, field("wallet_id", quoted("x")), "wallet_id_format"},
      {r, field("to_wallet_id", quoted("x")), "to_wallet_id_format"},
      {r, field("receiver", quoted("x")), "receiver_format"},
      {r, field("target_wallet_id", quoted("x")), "target_wallet_id_format"},
      // Fields are tested in their fixed order, not the payload's.
      {r, R"({"target_wallet_id":"x","from_wallet_id":"y"})", "from_wallet_id_format"},
      {r, R"({"signature":"+","amount":"abc"})", "amount_format"},
      {r, R"({"signature":"+","amount_units":"0"})", "amount_units_format"},
      {r, field("amount", quoted("1,5")), ""},
      {r, field("amount", quoted("12.5")), ""},
      {r, field("amount", "3"), ""},
      {r, field("amount", quoted("abc")), "amount_format"},
      {r, field("amount", quoted("1.2.3")), "amount_format"},
      {r, field("amount_units", quoted("0")), "amount_units_format"},
      {r, field("amount_units", "0"), "amount_units_format"},
      {r, field("amount_units", quoted("000")), "amount_units_format"},
      {r, field("amount_units", quoted("-5")), "amount_units_format"},
      {r, field("amount_units", quoted("1.5")), "amount_units_format"},
      {r, field("amount_units", quoted("10")), ""},
      {r, field("amount_units", "10"), ""},
      {r, field("signature", quoted("ab+c")), "signature_format"},
      {r, field("signature", quoted("ab/c")), "signature_format"},
      {r, field("signature", quoted("abc=")), "signature_format"},
      {r, field("signature", quoted("0xABCDEF0123456789abcdef")), ""},
      {r, field("signature", quoted("abc-_XYZ09")), ""},
      {r, field("sign", quoted("a b")), "sign_format"},
      {r, field("wallet_signature", quoted("a=")), "wallet_signature_format"},
      {r, field("transfer_signature", quoted("a.b")), "transfer_signature_format"},
      {r, field("delegate_pubkey", quoted("a:b")), "delegate_pubkey_format"},
      {r, R"({"delegate_pubkey":"+","signature":"="})", "signature_format"},
  });
}

// A nonce id takes 4 to 128 characters, with _ . : and - allowed besides letters and digits, and
// unlike a wallet id it may be a JSON number. A blocks_count of 0 or blank passes, but a negative,
// fractional or non-numeric one is refused. The limit of 64 is the default, in force while
// READ_MAX_BLOCKS is unset or not a positive number. The rows with several bad fields fix the
// order nonce_id, blocks_count, amount, memo, and the reason for blocks_count names the read route
// even on the append batch route.
TEST(EarlyRejectReason, NonceItemRoutes) {
  const std::string r = "/wallet/nonce/read";
  // Lengths on both sides of the upper limit. The round brackets matter: braces would build a
  // two-character string instead of 128 copies.
  const std::string id128(128, 'n'), id129(129, 'n');
  runCases({
      {r, "{}", ""},
      {r, field("wallet_id", quoted("x")), "wallet_id_format"},
      {r, field("server_wallet_id", quoted("x")), "server_wallet_id_format"},
      {r, field("relay_wallet_id", quoted("x")), "relay_wallet_id_format"},
      {r, field("nonce_id", quoted("abc")), "nonce_id_format"},
      {r, field("nonce_id", quoted("abcd")), ""},
      {r, field("nonce_id", quoted("n_1.a:b-c")), ""},
      {r, field("nonce_id", quoted(id128)), ""},
      {r, field("nonce_id", quoted(id129)), "nonce_id_format"},
      {r, field("nonce_id", quoted("ab cd")), "nonce_id_format"},
      {r, field("nonce_id", quoted("ab/cd")), "nonce_id_format"},
      {r, field("nonce_id", "12345"), ""},
      {r, field("sign", quoted("+")), "sign_format"},
      {r, field("sign_relay", quoted("a=b")), "sign_relay_format"},
      {r, field("signature", quoted("a/b")), "signature_format"},
      {r, field("delegate_pubkey", quoted("a b")), "delegate_pubkey_format"},
      {r, field("blocks_count", "64"), ""},
      {r, field("blocks_count", "1"), ""},
      {r, field("blocks_count", "0"), ""},
      {r, field("blocks_count", quoted("0")), ""},
      {r, field("blocks_count", quoted(" ")), ""},
      {r, field("blocks_count", quoted(" 7 ")), ""},
      {r, field("blocks_count", "65"), "wallet_nonce_read_blocks_count_validation_failed"},
      {r, field("blocks_count", "-1"), "wallet_nonce_read_blocks_count_validation_failed"},
      {r, field("blocks_count", "1.5"), "wallet_nonce_read_blocks_count_validation_failed"},
      {r, field("blocks_count", quoted("abc")), "wallet_nonce_read_blocks_count_validation_failed"},
      {r, field("amount", quoted("x")), "amount_format"},
      {r, field("memo", quoted("a|b")), "memo_format"},
      {r, field("memo", quoted(" note ")), ""},
      {r, R"({"memo":"|","amount":"x","blocks_count":99,"sign":"+","nonce_id":"x"})", "nonce_id_format"},
      {r, R"({"memo":"|","amount":"x","blocks_count":99})",
       "wallet_nonce_read_blocks_count_validation_failed"},
      {r, R"({"memo":"|","amount":"x"})", "amount_format"},
      {"/wallet/nonce/write", field("nonce_id", quoted("x")), "nonce_id_format"},
      {"/wallet/nonce/append", field("memo", quoted("|")), "memo_format"},
      {"/wallet/nonce/read/batch", field("wallet_id", quoted("x")), "wallet_id_format"},
      {"/wallet/nonce/append/batch", field("blocks_count", "65"),
       "wallet_nonce_read_blocks_count_validation_failed"},
  });
}

// A block id or nonce id of one character is too short on both routes. In block_ids a null element
// is skipped, and a value that is not a list is not checked at all. When several fields are bad,
// block_id is reported before nonce_id and signature, and block_ids before commit_hash.
TEST(EarlyRejectReason, BlockAndVerifyRoutes) {
  // 64 hex digits in mixed case. Dropping the first digit breaks the length alone; dropping it and
  // adding "g" restores the length and breaks the alphabet alone, so the two rules are tested
  // apart.
  const std::string hex64 = "0123456789ABCDEFabcdef0123456789ABCDEFabcdef0123456789abcdef0123";
  runCases({
      {"/block/validate", "{}", ""},
      {"/block/validate", field("block_id", quoted("x")), "block_id_format"},
      {"/block/validate", field("nonce_id", quoted("x")), "nonce_id_format"},
      {"/block/validate", field("signature", quoted("x=")), "signature_format"},
      {"/block/validate", R"({"signature":"=","nonce_id":"x","block_id":"y"})", "block_id_format"},
      {"/block/validate", R"({"block_id":"blk-1","nonce_id":"nonce-1","signature":"abc"})", ""},
      {"/wallet/nonce/verify", field("nonce_id", quoted("x")), "nonce_id_format"},
      {"/wallet/nonce/verify", field("block_ids", R"(["blk1","x"])"), "block_id_format"},
      {"/wallet/nonce/verify", field("block_ids", R"(["blk1",null,"blk2"])"), ""},
      {"/wallet/nonce/verify", field("block_ids", quoted("x")), ""},
      {"/wallet/nonce/verify", field("commit_hash", quoted(hex64)), ""},
      {"/wallet/nonce/verify", field("commit_hash", quoted(hex64.substr(1))), "commit_hash_format"},
      {"/wallet/nonce/verify", field("commit_hash", quoted(hex64.substr(1) + "g")), "commit_hash_format"},
      {"/wallet/nonce/verify", R"({"commit_hash":"x","block_ids":["x"]})", "block_id_format"},
  });
}

// The list field depends on the route: "items" for the batch routes, "transfers" for the multiple
// transfer. A list under the other name, or a dictionary in place of the list, goes unchecked and
// passes. The reason is that of the first bad item and does not say which item it was. The last
// rows show that a trailing slash or a capital letter makes a different route, one without checks.
TEST(EarlyRejectReason, ListFieldsAndUnlistedRoutes) {
  runCases({
      {"/batch/block/validate", R"({"items":[{"block_id":"blk1"},{"block_id":"x"}]})", "block_id_format"},
      // The walk ends at the first item that is not a dictionary.
      {"/batch/wallet/nonce/read", R"({"items":["text",{"nonce_id":"x"}]})", ""},
      {"/batch/wallet/nonce/read", R"({"items":[{"nonce_id":"abcd"},{"nonce_id":"x"}]})", "nonce_id_format"},
      {"/batch/wallet/nonce/read", R"({"items":{"nonce_id":"x"}})", ""},
      {"/batch/wallet/nonce/write", R"({"items":[{"memo":"a|b"}]})", "memo_format"},
      {"/wallet/transfer/multiple", R"({"transfers":[{"sender":"x"}]})", "sender_format"},
      {"/wallet/transfer/multiple", R"({"items":[{"sender":"x"}]})", ""},
      {"/wallet/transfer/multiple", R"({"sender":"x"})", ""},
      // The top-level fields of a batch envelope are not checked there.
      {"/batch/block/validate", R"({"block_id":"x","items":[]})", ""},
      {"/wallet/balance", R"({"sender":"x"})", ""},
      {"/wallet/transfer/", R"({"sender":"x"})", ""},
      {"/Wallet/transfer", R"({"sender":"x"})", ""},
  });
}

// The window is 5,000,000 microseconds, or 5 seconds, to either side of the clock, with both ends
// included: an offset of 5'000'000 passes and 5'000'001 does not. Blank text counts as absent, but
// 0 is a value and fails. "1.7e15" equals kNow in value and is still refused because of its
// notation, and the twenty-digit number does not fit 64 bits. Both spellings of the field report
// the same reason, and /block/validate does not check the time.
TEST(EarlyRejectReason, TimestampWindow) {
  auto ts = [](int64_t v) { return std::to_string(v); };
  const std::string r = "/wallet/transfer";
  runCases({
      {r, field("microtimestamputc", ts(kNow)), ""},
      {r, field("microtimestamputc", ts(kNow - 5'000'000)), ""},
      {r, field("microtimestamputc", ts(kNow + 5'000'000)), ""},
      {r, field("microtimestamputc", ts(kNow - 5'000'001)), "microtimestamputc_window"},
      {r, field("microtimestamputc", ts(kNow + 5'000'001)), "microtimestamputc_window"},
      {r, field("microtimestamputc", quoted(" " + ts(kNow) + " ")), ""},
      {r, field("microtimestamputc", quoted(" ")), ""},
      {r, field("microtimestamputc", "0"), "microtimestamputc_window"},
      {r, field("microtimestamputc", "-5"), "microtimestamputc_window"},
      {r, field("microtimestamputc", quoted("abc")), "microtimestamputc_window"},
      {r, field("microtimestamputc", "1.7e15"), "microtimestamputc_window"},
      {r, field("microtimestamputc", "99999999999999999999"), "microtimestamputc_window"},
      {r, field("microtimestamp_utc", ts(kNow)), ""},
      {r, field("microtimestamp_utc", "1"), "microtimestamputc_window"},
      // The first spelling decides whenever it is present, null included.
      {r, R"({"microtimestamputc":null,"microtimestamp_utc":1})", ""},
      {r, "{\"microtimestamputc\":" + ts(kNow) + ",\"microtimestamp_utc\":1}", ""},
      {"/wallet/nonce/write", field("microtimestamputc", "1"), "microtimestamputc_window"},
      {"/block/validate", field("microtimestamputc", "1"), ""},
  });
  // Without a clock given, the check runs against now.
  int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The clock is read again inside the call, a little after now was taken. The 5 second window
  // absorbs that gap, and the 60 seconds of the next check lie far outside it.
  EXPECT_EQ(earlyRejectReason(r, parsed(field("microtimestamputc", ts(now)))), "");
  EXPECT_EQ(earlyRejectReason(r, parsed(field("microtimestamputc", ts(now - 60'000'000)))),
            "microtimestamputc_window");
}

// One process sees six values in turn, so the limit has to be read at each call; a value kept from
// the first call would fail the "100" row.
TEST(EarlyRejectReason, BlocksCountLimitFromEnvironment) {
  EnvGuard env;
  clearEnv(env);
  // The highest count that passes and the first that fails under each setting. Blanks around the
  // number are ignored, and zero, a negative number or text falls back to 64.
  struct {
    const char* max;
    int64_t passes, fails;
  } cases[] = {{nullptr, 64, 65}, {"100", 100, 101}, {" 3 ", 3, 4},
               {"0", 64, 65},     {"-2", 64, 65},    {"x", 64, 65}};
  for (const auto& c : cases) {
    // A null pointer stands for the variable being unset, which is not the same as being set to an
    // empty text.
    if (c.max) {
      env.set("READ_MAX_BLOCKS", c.max);
    } else {
      env.unset("READ_MAX_BLOCKS");
    }
    EXPECT_EQ(earlyRejectReason("/wallet/nonce/read", parsed(field("blocks_count", std::to_string(c.passes))),
                                kNow),
              "");
    EXPECT_EQ(
        earlyRejectReason("/wallet/nonce/read", parsed(field("blocks_count", std::to_string(c.fails))), kNow),
        "wallet_nonce_read_blocks_count_validation_failed");
  }
}

// Time enters as an argument, so expiry is tested to the millisecond. The counters run on through
// the whole test, and the snapshot near the end adds them all up, so an extra get or set in
// between changes the expected numbers.
TEST(NegativeCacheTest, LiveEntryExpiryAndCounters) {
  EnvGuard env;
  clearEnv(env);
  NegativeCache c;
  const Instant t0{std::chrono::seconds(1000)};
  // An empty key is turned away before the lookup, so the miss counter stays at 0.
  EXPECT_FALSE(c.get("", t0));
  EXPECT_EQ(c.misses.load(), 0u);
  EXPECT_FALSE(c.get("k", t0));
  EXPECT_EQ(c.misses.load(), 1u);

  // With the default lifetime of 250 ms this entry expires at t0 + 250ms: it is live at 249 and
  // gone at 250.
  c.set("k", "sender_format", 400, t0);
  EXPECT_EQ(c.sets.load(), 1u);
  auto hit = c.get("k", t0 + 249ms);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->reason, "sender_format");
  EXPECT_EQ(hit->status, 400);
  EXPECT_EQ(c.hits.load(), 1u);
  // Exactly at the expiry the entry is gone, and it is dropped.
  EXPECT_FALSE(c.get("k", t0 + 250ms));
  // The failed get removed the entry itself; no store or pruning was needed. An expired entry
  // counts as a miss.
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.misses.load(), 2u);

  c.set("", "x", 400, t0);
  EXPECT_EQ(c.sets.load(), 1u);
  // The lifetime is taken at the store, so the new value applies to the entries set from here on.
  env.set("RELAY_NEGATIVE_CACHE_TTL_MS", "1000");
  c.set("k", "a", 400, t0);
  c.set("k", "b", 401, t0);  // replaces
  // Replacing keeps one entry for the key, yet both stores are counted.
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.get("k", t0 + 999ms)->reason, "b");
  // A lifetime of 0 or less stores nothing and leaves the sets counter alone.
  for (const char* ttl : {"0", "-1"}) {
    env.set("RELAY_NEGATIVE_CACHE_TTL_MS", ttl);
    c.set("other", "x", 400, t0);
  }
  env.set("RELAY_NEGATIVE_CACHE_TTL_MS", "1000");
  env.set("RELAY_NEGATIVE_CACHE_ENABLED", "0");
  c.set("other", "x", 400, t0);
  // The entry is "k"; none of the three stores of "other" took effect. Switching the cache off
  // does not empty it.
  EXPECT_EQ(c.size(), 1u);
  // One store of "k" under the default lifetime plus the two under 1000 ms.
  EXPECT_EQ(c.sets.load(), 3u);

  auto snap = c.snapshot();
  // Hits are the gets at 249 ms and 999 ms; misses are the first get of "k" and the one at 250 ms.
  // That gives 2 / (2 + 2) = 0.5, with the empty key left out. The lifetime setting is reported
  // even while the cache is off.
  EXPECT_EQ(snap, Json::obj({{"enabled", false},
                             {"ttl_ms", 1000},
                             {"size", 1u},
                             {"hits", 2u},
                             {"misses", 2u},
                             {"sets", 3u},
                             {"hit_rate", 0.5}}));
  // With no lookups the rate is 0.0, not the result of dividing zero by zero.
  EXPECT_EQ(*NegativeCache().snapshot().find("hit_rate"), Json(0.0));
}

// Uses the default lifetime of 250 ms, against which the instants below are chosen to make entries
// live or expired.
TEST(NegativeCacheTest, PruningBounds) {
  EnvGuard env;
  clearEnv(env);
  const Instant t0{std::chrono::seconds(1000)};
  // Stores n different keys starting at from. Ranges must not overlap, or a store would replace an
  // entry and the sizes below would no longer add up.
  auto fill = [](NegativeCache& c, int from, int n, Instant at) {
    for (int i = from; i < from + n; ++i) c.set("key" + std::to_string(i), "r", 400, at);
  };
  {
    // Up to 4096 held, the next store does not prune.
    NegativeCache c;
    // The last of these stores finds 4096 entries, which is not above the bound, so it goes in
    // without pruning and leaves 4097.
    fill(c, 0, 4097, t0);
    EXPECT_EQ(c.size(), 4097u);
    // All live: pruning drops entries down to 2048, then the new one is stored.
    fill(c, 10000, 1, t0 + 1ms);
    // 2048 kept plus the new one. Which of the live entries survive is not defined, so just the
    // size is checked.
    EXPECT_EQ(c.size(), 2049u);
  }
  {
    // Expired entries go first; live ones stay when that is enough.
    NegativeCache c;
    // These expire at t0 + 250ms, the next 1097 at t0 + 450ms, so a store at t0 + 300ms finds the
    // first group dead and the second alive.
    fill(c, 0, 3000, t0);
    fill(c, 3000, 1097, t0 + 200ms);
    // The prune needs more than 4096 entries held; with fewer, the next store would leave the
    // expired ones in place and prove nothing.
    ASSERT_EQ(c.size(), 4097u);
    fill(c, 10000, 1, t0 + 300ms);
    // 4097 - 3000 expired = 1097, already below 2048, so no live entry is dropped; the new one
    // makes 1098.
    EXPECT_EQ(c.size(), 1098u);
    EXPECT_TRUE(c.get("key3000", t0 + 300ms));
    EXPECT_FALSE(c.get("key0", t0 + 300ms));
  }
  {
    // Concurrent stores never hold more than one above the bound.
    NegativeCache c;
    std::vector<std::thread> ts;
    // The largest size seen by any of the threads.
    std::atomic<size_t> worst{0};
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value, since the loop changes t while the threads run.
      // The rest is captured by reference and outlives them because of the joins below.
      ts.emplace_back([&, t] {
        for (int i = 0; i < 5000; ++i) {
          // Keys differ between threads and all share the instant t0, so nothing expires and the
          // size is held down by the bound alone.
          c.set("t" + std::to_string(t) + "-" + std::to_string(i), "r", 400, t0);
          (void)c.get("t0-" + std::to_string(i), t0);
          size_t n = c.size(), prev = worst.load();
          // Raises the maximum without a lock. A failed exchange reloads prev with the current
          // maximum, so the loop ends once another thread has recorded a size at least as large.
          while (n > prev && !worst.compare_exchange_weak(prev, n)) {
          }
        }
      });
    }
    for (auto& th : ts) th.join();
    // Holds because the size test, the prune and the insert happen as one step. If they were
    // split, several threads could each see 4096 and all insert, ending above 4097.
    EXPECT_LE(worst.load(), NegativeCache::kPruneAbove + 1);
    // Four threads with 5000 stores each; pruned entries still count as stored.
    EXPECT_EQ(c.sets.load(), 20000u);
  }
}

TEST(WriteEarlyRejectTest, BodyAndHeader) {
  FakeWriter w;
  writeEarlyReject(w, 400, "sender_format", std::chrono::steady_clock::now());
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body,
            "{\"error\":{\"code\":\"INVALID_REQUEST\",\"message\":\"Неверные параметры запроса.\",\"reason\":"
            "\"sender_format\"},\"ok\":false}\n");
  EXPECT_EQ(w.sent.get("X-Meshd-Overload-Reason"), "early_reject:sender_format");
  EXPECT_EQ(w.sent.get("Content-Type"), "application/json; charset=utf-8");
}

// Gives each test an App with a traffic State of its own, so the counters start at zero and the
// cache is empty.
class EarlyRejectStep : public ::testing::Test {
 protected:
  // Tests with a table call this again before each row. It clears the settings and replaces the
  // State, so settings for a row must be made after the call.
  void SetUp() override {
    clearEnv(env);
    app.traffic = frame::AreaState<State>(new State(AdmissionLimits{}), [](State* s) { delete s; });
  }
  // True means the request was answered and w holds the refusal; false means it goes on to its
  // route and w is untouched.
  bool run(const std::string& route, const std::string& payload, FakeWriter& w) {
    return rejectEarlyRoutePayload(app, w, route, parsed(payload), std::chrono::steady_clock::now());
  }
  // Looks the shield up at each use. A reference kept across SetUp would belong to the State that
  // was replaced.
  AdmissionShield& shield() { return app.traffic->admission; }
  // A reason that was not counted has no row, which reads as 0.
  uint64_t reasonCount(std::string_view reason) {
    const Json rows = shield().reasons.top(0);
    for (const auto& row : rows.as_array())
      if (row.find("reason")->as_string() == reason) return row.find("count")->as_uint();
    return 0;
  }

  EnvGuard env;
  App app;
};

// The repeat has to arrive within the default 250 ms lifetime, as the step here runs on the real
// clock.
TEST_F(EarlyRejectStep, RefusalThenRepeatFromTheCache) {
  const std::string bad = field("sender", quoted(kShortWallet));
  FakeWriter first;
  ASSERT_TRUE(run("/wallet/transfer", bad, first));
  EXPECT_EQ(first.status(), 400);
  EXPECT_EQ(first.sent.get("X-Meshd-Overload-Reason"), "early_reject:sender_format");
  EXPECT_NE(first.body.find("\"reason\":\"sender_format\""), std::string::npos);
  // The counter names the reason with the prefix "early_", while the response header uses
  // "early_reject:".
  EXPECT_EQ(reasonCount("early_sender_format"), 1u);
  EXPECT_EQ(shield().pq.skippedEarlyReject.load(), 1u);
  EXPECT_EQ(shield().negative.sets.load(), 1u);

  FakeWriter again;
  ASSERT_TRUE(run("/wallet/transfer", bad, again));
  EXPECT_EQ(again.status(), 400);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.sent.get("X-Meshd-Overload-Reason"), "early_reject:sender_format");
  EXPECT_EQ(shield().negative.hits.load(), 1u);
  EXPECT_EQ(reasonCount("early_sender_format"), 1u);  // a cache hit does not count the reason
  // Counts refusals, computed or cached, so it moves on where the reason counter stands still.
  EXPECT_EQ(shield().pq.skippedEarlyReject.load(), 2u);
  // A cached refusal counts here when its reason is about a signature, and sender_format is not.
  EXPECT_EQ(shield().pq.negativeSigHits.load(), 0u);

  // One extra space inside a text is another request, checked afresh.
  FakeWriter spaced;
  // The blank is trimmed for the check, so the sender still has 31 characters and fails for the
  // same reason. The cache key, however, differs, which gives a second store and a second count
  // but no new hit.
  ASSERT_TRUE(run("/wallet/transfer", field("sender", quoted(kShortWallet + " ")), spaced));
  EXPECT_EQ(shield().negative.sets.load(), 2u);
  EXPECT_EQ(reasonCount("early_sender_format"), 2u);
  EXPECT_EQ(shield().negative.hits.load(), 1u);
}

TEST_F(EarlyRejectStep, PassingPayloadGoesOn) {
  FakeWriter w;
  EXPECT_FALSE(run("/wallet/transfer", field("sender", quoted(kWallet)), w));
  // The sender is bad, but the route has no checks. It is looked up in the cache all the same,
  // hence the two misses below.
  EXPECT_FALSE(run("/wallet/balance", field("sender", quoted("x")), w));
  EXPECT_FALSE(w.wrote_header());
  EXPECT_EQ(shield().negative.misses.load(), 2u);  // every registry request is looked up
  // A payload that passes is not remembered; the cache holds refusals.
  EXPECT_EQ(shield().negative.sets.load(), 0u);
}

// The first of three equal requests is refused by the check and the next two from the cache, so
// skippedEarlyReject reaches 3 and negativeSigHits 2.
TEST_F(EarlyRejectStep, SignatureReasonsCountNegativeSignatureHits) {
  const std::string bad = field("wallet_signature", quoted("abc="));
  for (int i = 0; i < 3; ++i) {
    FakeWriter w;
    ASSERT_TRUE(run("/wallet/transfer", bad, w));
    EXPECT_EQ(w.sent.get("X-Meshd-Overload-Reason"), "early_reject:wallet_signature_format");
  }
  EXPECT_EQ(shield().pq.skippedEarlyReject.load(), 3u);
  EXPECT_EQ(shield().pq.negativeSigHits.load(), 2u);
}

// With the early reject off, the cache is not filled or hit either. With the cache off, or a
// lifetime of 0, both requests are still refused but both are checked, so the reason counts 2. An
// unreadable lifetime falls back to the default and behaves like the unset row.
TEST_F(EarlyRejectStep, SwitchesAndLifetime) {
  const std::string bad = field("sender", quoted("x"));
  struct Case {
    const char* earlyReject;
    const char* negative;
    const char* ttl;
    bool answered;
    uint64_t sets, hits, reasons;  // after two identical requests
  } cases[] = {
      {nullptr, nullptr, nullptr, true, 1, 1, 1},   {"off", nullptr, nullptr, false, 0, 0, 0},
      {nullptr, "false", nullptr, true, 0, 0, 2},   {nullptr, nullptr, "0", true, 0, 0, 2},
      {nullptr, nullptr, "garbage", true, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh shield and environment per case
    if (c.earlyReject) env.set("RELAY_EARLY_REJECT_ENABLED", c.earlyReject);
    if (c.negative) env.set("RELAY_NEGATIVE_CACHE_ENABLED", c.negative);
    if (c.ttl) env.set("RELAY_NEGATIVE_CACHE_TTL_MS", c.ttl);
    for (int i = 0; i < 2; ++i) {
      FakeWriter w;
      EXPECT_EQ(run("/wallet/transfer", bad, w), c.answered);
      EXPECT_EQ(w.wrote_header(), c.answered);
    }
    // Labels the counter checks that follow with the settings of the row, "-" standing for unset.
    SCOPED_TRACE(std::string(c.earlyReject ? c.earlyReject : "-") + "/" + (c.negative ? c.negative : "-") +
                 "/" + (c.ttl ? c.ttl : "-"));
    EXPECT_EQ(shield().negative.sets.load(), c.sets);
    EXPECT_EQ(shield().negative.hits.load(), c.hits);
    EXPECT_EQ(reasonCount("early_sender_format"), c.reasons);
  }
}

// Only the transfer routes can answer a resend of an applied transfer, so a
// signing time that is merely past is left to them; they refuse the same way
// once they found nothing applied. Everything else is refused here, as before.
TEST_F(EarlyRejectStep, APastSigningTimeOfTheSingleTransferIsLeftToTheRoute) {
  // The step reads the clock itself, so the payloads are built around the real time. Offsets of 60
  // seconds leave the 5 second window no matter how long the test takes to get there.
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto ts = [](int64_t v) { return std::to_string(v); };
  // leftToRoute marks the rows that the early step lets through and the route's own call refuses.
  struct Case {
    std::string name, route, payload;
    bool leftToRoute;
  };
  // Wraps finished JSON objects in the envelope of the multiple transfer, keeping their order,
  // which decides the outcome in several rows.
  auto transfers = [](const std::vector<std::string>& items) {
    std::string out = "{\"transfers\":[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]}";
  };
  const std::string past = field("microtimestamputc", ts(now - 60'000'000));
  const std::string inside = field("microtimestamputc", ts(now));
  const std::string ahead = field("microtimestamputc", ts(now + 60'000'000));
  // The first failed check decides. A past time is left to the route even if a bad signature or a
  // time ahead follows, but a bad sender or a time ahead before it is refused at once: {past,
  // ahead} goes on, {ahead, past} does not. Zero and text that is no number are refused early
  // although they give the same reason code.
  const std::vector<Case> cases = {
      {"past", "/wallet/transfer", field("microtimestamputc", ts(now - 60'000'000)), true},
      {"past, second spelling", "/wallet/transfer", field("microtimestamp_utc", ts(now - 60'000'000)), true},
      {"past, as text", "/wallet/transfer", field("microtimestamputc", quoted(ts(now - 60'000'000))), true},
      {"past, bad signature after it", "/wallet/transfer",
       "{\"microtimestamputc\":" + ts(now - 60'000'000) + ",\"signature\":\"x=\"}", true},
      {"ahead", "/wallet/transfer", field("microtimestamputc", ts(now + 60'000'000)), false},
      {"zero", "/wallet/transfer", field("microtimestamputc", "0"), false},
      {"not a number", "/wallet/transfer", field("microtimestamputc", quoted("abc")), false},
      {"bad sender before it", "/wallet/transfer",
       "{\"sender\":\"x\",\"microtimestamputc\":" + ts(now - 60'000'000) + "}", false},
      {"multiple route", "/wallet/transfer/multiple", transfers({past}), true},
      {"multiple, past after one inside", "/wallet/transfer/multiple", transfers({inside, past}), true},
      {"multiple, past before one ahead", "/wallet/transfer/multiple", transfers({past, ahead}), true},
      {"multiple, ahead before one past", "/wallet/transfer/multiple", transfers({ahead, past}), false},
      {"multiple, bad sender before the past one", "/wallet/transfer/multiple",
       transfers({"{\"sender\":\"x\"}", past}), false},
      {"multiple, past second spelling", "/wallet/transfer/multiple",
       transfers({field("microtimestamp_utc", ts(now - 60'000'000))}), true},
      {"nonce route", "/wallet/nonce/write", field("microtimestamputc", ts(now - 60'000'000)), false},
  };
  for (const auto& c : cases) {
    // A fresh State, so the count of 1 below belongs to this row and no earlier refusal is found
    // in the cache.
    SetUp();
    FakeWriter w;
    // The two calls split the work: for each row exactly one of them answers, so a request is
    // neither refused twice nor missed by both.
    EXPECT_EQ(run(c.route, c.payload, w), !c.leftToRoute) << c.name;
    FakeWriter route;
    const bool answered = rejectEarlyWindowLeftToRoute(app, route, c.route, parsed(c.payload),
                                                       std::chrono::steady_clock::now(), now);
    EXPECT_EQ(answered, c.leftToRoute) << c.name;
    if (!c.leftToRoute) continue;
    EXPECT_FALSE(w.wrote_header()) << c.name;
    EXPECT_EQ(route.status(), 400) << c.name;
    EXPECT_EQ(route.body,
              "{\"error\":{\"code\":\"INVALID_REQUEST\",\"message\":\"Неверные параметры запроса.\",\"reason\":"
              "\"microtimestamputc_window\"},\"ok\":false}\n")
        << c.name;
    EXPECT_EQ(route.sent.get("X-Meshd-Overload-Reason"), "early_reject:microtimestamputc_window") << c.name;
    // Leaving a request to the route counts nothing; the one count comes from the route's refusal.
    EXPECT_EQ(reasonCount("early_microtimestamputc_window"), 1u) << c.name;
    // Its repeat is then answered from the negative cache before the route.
    FakeWriter repeat;
    // The route's refusal was stored under the key the early step looks up, and the lookup comes
    // before the check that would let the past time through.
    EXPECT_TRUE(run(c.route, c.payload, repeat)) << c.name;
    EXPECT_EQ(repeat.body, route.body) << c.name;
  }
  // Judged at the dispatch time the route gives: a time still inside the window then is the route's own.
  FakeWriter w;
  // 4 seconds back from the given now is inside the window, so there is nothing to refuse and the
  // route carries on.
  EXPECT_FALSE(rejectEarlyWindowLeftToRoute(app, w, "/wallet/transfer",
                                            parsed(field("microtimestamputc", ts(now - 4'000'000))),
                                            std::chrono::steady_clock::now(), now));
  // The switch governs the route's call as well: a time 60 seconds old is then not refused there
  // either.
  env.set("RELAY_EARLY_REJECT_ENABLED", "off");
  EXPECT_FALSE(rejectEarlyWindowLeftToRoute(app, w, "/wallet/transfer",
                                            parsed(field("microtimestamputc", ts(now - 60'000'000))),
                                            std::chrono::steady_clock::now(), now));
  EXPECT_FALSE(w.wrote_header());
}

// An App without a traffic State lets even a bad payload through, with nothing written and no
// access to the absent State.
TEST(EarlyRejectNoShield, DoesNothing) {
  App app;
  FakeWriter w;
  EXPECT_FALSE(rejectEarlyRoutePayload(app, w, "/wallet/transfer", parsed(R"({"sender":"x"})"),
                                       std::chrono::steady_clock::now()));
  EXPECT_FALSE(w.wrote_header());
}

}  // namespace
}  // namespace meshd::traffic
