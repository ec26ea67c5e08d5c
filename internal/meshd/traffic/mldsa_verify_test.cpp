/*
 * Tests the verifier against the lattix binary wrapped in a bash script that records each start,
 * so run counts, saved inputs and process ids show which way a batch took. Cases replace the
 * script's daemon or one-shot part to make a daemon die, fall silent or answer wrongly, then check
 * the results, the counters, the cool-down and that no child process is left behind. The cache
 * tests need no process at all: they pass their own times instead of sleeping. Keys and signatures
 * come from fixed seeds, so the same item has the same cache key wherever it is built.
 */
#include "meshd/traffic/mldsa_verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/traffic/state.h"
#include "meshd/traffic/traffic.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"

namespace meshd::traffic {
namespace {

using namespace std::chrono_literals;
using frame::test_support::EnvGuard;
using platform::ErrorCode;
using Clock = MLDSAVerifier::Clock;

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A working directory with a stand-in lattix that logs every run ("$1" per
// line) and keeps each one-shot input, then hands over to the real program
// unless a case replaces a mode.
class StandIn {
 public:
  // Both bodies are pasted into the script as they are. The default daemon body uses exec, so the
  // process id written to the pids file stays that of the daemon itself. The default one-shot body
  // saves its input under its own process id first, so every run leaves a separate file for
  // oneShotSizes.
  explicit StandIn(const std::string& daemonBody = "exec \"$REAL\" daemon-jsonl\n",
                   const std::string& onceBody =
                       "cat > \"$DIR/in.$$\"; exec \"$REAL\" mldsa-verify-batch < \"$DIR/in.$$\"\n") {
    char tmpl[] = "/tmp/mldsa_verify_test_XXXXXX";
    // mkdtemp fills in the X characters of tmpl in place, which is why it is a writable array and
    // not a literal.
    const char* made = ::mkdtemp(tmpl);
    dir_ = made ? made : "";
    path_ = dir_ + "/lattix";
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before anything runs it. A body that ends without exec or exit goes on to the
    // last line, which starts the binary in the requested mode.
    std::ofstream(path_) << "#!/bin/bash\nDIR='" << dir_ << "'\nREAL='" << LATTIX_BINARY_PATH << "'\n"
                         << "echo \"$1\" >> \"$DIR/log\"\n"
                         << "if [ \"$1\" = daemon-jsonl ]; then echo $$ >> \"$DIR/pids\"\n"
                         << daemonBody << "fi\n"
                         << "if [ \"$1\" = mldsa-verify-batch ]; then\n"
                         << onceBody << "fi\nexec \"$REAL\" \"$@\"\n";
    ::chmod(path_.c_str(), 0755);
  }
  ~StandIn() {
    // With an error_code remove_all reports failure through it instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

  // Runs per mode so far.
  int runs(std::string_view mode) const {
    // Before the first run there is no log, the stream fails and the count is 0. Lines a body
    // writes to the log itself are counted too; the cancellation test relies on this.
    std::ifstream in(dir_ + "/log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == mode;
    return n;
  }
  // Every daemon ever started, ended ones included, since nothing removes lines from the file.
  std::vector<pid_t> daemonPids() const {
    std::vector<pid_t> out;
    std::ifstream in(dir_ + "/pids");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // Item counts of the one-shot inputs, in no particular order.
  std::vector<std::size_t> oneShotSizes() const {
    std::vector<std::size_t> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (!e.path().filename().string().starts_with("in.")) continue;
      std::ifstream in(e.path());
      // The extra parentheses around the first argument keep this from being parsed as a function
      // declaration.
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto j = platform::json::parse(all);
      out.push_back(j && j->is_array() ? j->as_array().size() : 0);
    }
    return out;
  }

 private:
  std::string dir_;
  std::string path_;
};

::testing::AssertionResult reapedChild(pid_t pid) {
  // With WNOHANG a running child gives 0 and a dead one not yet collected gives its pid. Only a
  // child that was already waited for gives -1 with ECHILD.
  errno = 0;
  pid_t r = ::waitpid(pid, nullptr, WNOHANG);
  if (r != -1 || errno != ECHILD) return ::testing::AssertionFailure() << "pid " << pid << " was not reaped";
  // ECHILD also comes for a process that is not a child of this one, so /proc must show it gone as
  // well.
  if (std::filesystem::exists("/proc/" + std::to_string(pid))) {
    return ::testing::AssertionFailure() << "pid " << pid << " still in /proc";
  }
  return ::testing::AssertionSuccess();
}

// Configured follows the path, so an empty path means not configured. The 10 s limit leaves room
// for slow process starts; cases about the limit pass their own.
frame::PQConfig pqConfig(const std::string& path, bool daemon, int64_t poolSize = 2,
                         std::chrono::milliseconds limit = 10s) {
  frame::PQConfig pq;
  pq.Path = path;
  pq.Daemon = daemon;
  pq.PoolSize = poolSize;
  pq.RequestLimit = limit;
  pq.Configured = !path.empty();
  return pq;
}

// The caller's limit, longer than any request limit used with it, so these batches end on the
// verifier's own limit.
platform::Context ctx() {
  return platform::Context().with_timeout(60s);
}

// A key pair made from 32 equal seed bytes. Equal seeds give equal pairs and signing is
// deterministic, so building an item twice gives the same bytes and therefore a cache hit.
struct VerifyKeys {
  Bytes pk = Bytes(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  Bytes sk = Bytes(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  explicit VerifyKeys(uint8_t seedByte = 0x5a) {
    Bytes seed(32, seedByte);
    qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data());
  }
  mldsaVerifyItem item(std::string_view msg) const {
    Bytes sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
    size_t len = 0;
    qor_pq_mldsa65_sign_deterministic(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), sk.data(),
                                      sig.data(), &len);
    // The buffer is allocated at full size and cut to the length the signer reported.
    sig.resize(len);
    return {bytesOf(msg), sig, pk};
  }
  // Signs msg and then lengthens the message, so key and signature keep their right sizes and the
  // false answer comes from the signature check itself.
  mldsaVerifyItem forged(std::string_view msg) const {
    auto it = item(msg);
    it.Message.push_back('!');
    return it;
  }
};

// --- transport texts -------------------------------------------------------------------

TEST(DecodeMLDSATransport, Readings) {
  // 1952 bytes give 3904 hex digits, exactly the length from which hex wins. Those digits are
  // valid base64url as well, so only the length decides.
  const Bytes key(1952, 0xab);
  const std::string hexKey = platform::crypto::hexEncode(ByteView(key));
  std::string upperKey = hexKey;
  for (char& c : upperKey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 650 groups of 4 characters and 3 more make 2603, an odd number, so this text cannot be taken
  // for hex.
  const std::string b64Key = frame::encodeBase64URLRaw(ByteView(key));

  // In 0xabcd the sixth character, d, is 29 or 011101 in base64url; its last four bits belong to
  // no byte and are not zero, so the strict decoder refuses and hex gives ab cd. 0xabc fails both
  // ways: three digits after the prefix are odd, and five characters leave a lone one in
  // base64url.
  struct Case {
    std::string text;
    std::optional<Bytes> want;
  } cases[] = {
      {"0x" + hexKey, key},
      {"0X" + upperKey, key},
      {" \t" + hexKey + "\n", key},
      {b64Key, key},
      // Short texts that are valid base64url are read as base64url, prefix included.
      {"abcd", Bytes{0x69, 0xb7, 0x1d}},
      {"0xab", *frame::decodeBase64URLRaw("0xab")},
      // Not strict base64url (the last character leaves bits set): hex.
      {"0xabcd", Bytes{0xab, 0xcd}},
      {"0XABCD", Bytes{0xab, 0xcd}},
      {"0xAbCd", Bytes{0xab, 0xcd}},
      // Base64url is tried on the text as sent, so a valid one keeps its case and its prefix.
      {"0XaB", *frame::decodeBase64URLRaw("0XaB")},
      {"x" + upperKey.substr(1), *frame::decodeBase64URLRaw("x" + upperKey.substr(1))},
      {"0xabc", std::nullopt},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"zz!!", std::nullopt},
      {"ab=", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decodeMLDSATransport(c.text);
    EXPECT_EQ(got, c.want) << "text of " << c.text.size() << " characters: " << c.text.substr(0, 16);
  }
  // From 3904 characters on hex wins; a shorter hex text of whole base64url groups is base64url.
  EXPECT_EQ(decodeMLDSATransport(hexKey + "ab")->size(), 1953u);
  // 3900 digits are below the limit and form 975 whole groups, so the result is 2925 bytes of
  // base64url and not 1950 bytes of hex.
  EXPECT_EQ(decodeMLDSATransport(hexKey.substr(4))->size(), 3900u / 4 * 3);
}

// --- cache -----------------------------------------------------------------------------

TEST(MLDSAVerifyCacheKey, DistinctTriplesNeverShareAKey) {
  struct Triple {
    std::string m, s, p;
  };
  using namespace std::string_literals;
  // Each pair is the same byte string when the parts are joined with zero bytes.
  std::pair<Triple, Triple> joinedAlike[] = {
      {{"a\0b"s, "c", "d"}, {"a", "b\0c"s, "d"}},
      {{"a", "b\0c"s, "d"}, {"a", "b", "c\0d"s}},
      {{"", "\0"s, ""}, {"\0"s, "", ""}},
      {{"x", "", ""}, {"", "x", ""}},
      {{"", "", "x"}, {"", "x", ""}},
  };
  auto key = [](const Triple& t) {
    return mldsaVerifyCacheKey(platform::crypto::asBytes(t.m), platform::crypto::asBytes(t.s),
                               platform::crypto::asBytes(t.p));
  };
  // The length prefixes tell the parts apart: x with two empty parts is hashed as 1, x, 0, 0,
  // while x in the middle is hashed as 0, 1, x, 0, each number taking 8 bytes.
  for (const auto& [a, b] : joinedAlike) EXPECT_NE(key(a), key(b));

  const std::string k = key({"msg", "sig", "pk"});
  // The key must depend on nothing but the three parts, or a lookup would miss what an earlier
  // call stored.
  EXPECT_EQ(k, key({"msg", "sig", "pk"}));
  EXPECT_EQ(k.size(), 64u);
  EXPECT_TRUE(
      std::all_of(k.begin(), k.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
}

TEST(MLDSAVerifyCache, TTLSetting) {
  EnvGuard env;
  // Zero, negative and unreadable values, a number without a unit among them, all give the
  // default. None of these settings can therefore switch the cache off.
  struct Case {
    std::optional<std::string> value;
    Duration want;
  } cases[] = {
      {std::nullopt, 15s}, {"", 15s},     {"0s", 15s},      {"-1s", 15s},
      {"15", 15s},         {"soon", 15s}, {"500ms", 500ms}, {"2m", 120s},
  };
  for (const auto& c : cases) {
    if (c.value) {
      env.set("RELAY_MLDSA_VERIFY_CACHE_TTL", *c.value);
    } else {
      env.unset("RELAY_MLDSA_VERIFY_CACHE_TTL");
    }
    EXPECT_EQ(mldsaVerifyCacheTTL(), c.want) << c.value.value_or("(unset)");
  }
}

TEST(MLDSAVerifyCache, LookupHonoursExpiryAndStoreKeepsResults) {
  MLDSAVerifier v;
  // All times are offsets from t0 and passed in, so the test moves through the expiry without
  // waiting.
  const auto t0 = Clock::now();
  v.storeMLDSAVerifyCache("good", true, t0 + 10s, t0);
  v.storeMLDSAVerifyCache("bad", false, t0 + 10s, t0);
  EXPECT_EQ(v.mldsaCachedVerify("good", t0), std::optional<bool>(true));
  EXPECT_EQ(v.mldsaCachedVerify("bad", t0 + 9s), std::optional<bool>(false));  // false results are cached too
  EXPECT_EQ(v.mldsaCachedVerify("good", t0 + 10s), std::nullopt);              // strictly after now only
  EXPECT_EQ(v.mldsaCachedVerify("missing", t0), std::nullopt);
  EXPECT_EQ(v.cacheSize(), 2u);  // expired entries stay until a store prunes

  // The second store changes both the answer and the expiry. The lookup at 15 s lies past the
  // first expiry of 10 s, so it succeeds only if both were replaced.
  v.storeMLDSAVerifyCache("good", false, t0 + 20s, t0);
  EXPECT_EQ(v.mldsaCachedVerify("good", t0 + 15s), std::optional<bool>(false));
}

TEST(MLDSAVerifyCache, StoresAboveTheThresholdDropOnlyExpiredEntries) {
  MLDSAVerifier v;
  const auto t0 = Clock::now();
  const std::size_t n = MLDSAVerifier::kCachePruneAbove;
  // Half expire at t0 + 1s, half live until t0 + 1h.
  for (std::size_t i = 0; i < n; ++i) {
    v.storeMLDSAVerifyCache("k" + std::to_string(i), true, i % 2 ? t0 + 1h : t0 + 1s, t0);
  }
  EXPECT_EQ(v.cacheSize(), n);
  // The size is compared before the insert: 4096 is not above 4096, so the expired half survives
  // although now is already past its expiry.
  v.storeMLDSAVerifyCache("one-more", true, t0 + 1h, t0 + 2s);  // at the threshold: no pruning yet
  EXPECT_EQ(v.cacheSize(), n + 1);
  // Now 4097 entries are found, the 2048 even ones go, 2049 stay and the new one makes 2050.
  v.storeMLDSAVerifyCache("trigger", true, t0 + 1h, t0 + 2s);  // above it: the expired half goes
  EXPECT_EQ(v.cacheSize(), n / 2 + 2);
  EXPECT_EQ(v.mldsaCachedVerify("k1", t0 + 2s), std::optional<bool>(true));
  // Asked as of t0, before k0 would have expired, so the miss proves that the entry is gone and
  // not merely out of date.
  EXPECT_EQ(v.mldsaCachedVerify("k0", t0), std::nullopt);

  // Live entries are never dropped, so the map may stay above the threshold.
  for (std::size_t i = 0; i < n; ++i)
    v.storeMLDSAVerifyCache("live" + std::to_string(i), true, t0 + 1h, t0 + 3s);
  // Once above the threshold each store tries to prune, but the front of the expiry index lives
  // until t0 + 1h, so it stops at once and 2050 + 4096 entries remain.
  EXPECT_EQ(v.cacheSize(), n / 2 + 2 + n);
}

// An entry stored again with a later expiry lives to that expiry: the prune
// goes by the entry's current expiry, not the one it was first stored with.
TEST(MLDSAVerifyCache, AnEntryStoredAgainLivesToItsNewExpiry) {
  // One entry has its expiry moved later and one has it moved earlier, so a stale index node would
  // show in both directions: the first would vanish too soon, the second would stay.
  MLDSAVerifier v;
  const auto t0 = Clock::now();
  v.storeMLDSAVerifyCache("again", false, t0 + 1s, t0);
  v.storeMLDSAVerifyCache("again", true, t0 + 1h, t0);
  v.storeMLDSAVerifyCache("shortened", true, t0 + 1h, t0);
  v.storeMLDSAVerifyCache("shortened", true, t0 + 1s, t0);
  for (std::size_t i = 0; i < MLDSAVerifier::kCachePruneAbove; ++i)
    v.storeMLDSAVerifyCache("k" + std::to_string(i), true, t0 + 1h, t0);
  v.storeMLDSAVerifyCache("trigger", true, t0 + 1h, t0 + 2s);  // above the threshold: prunes
  EXPECT_EQ(v.mldsaCachedVerify("again", t0 + 2s), std::optional<bool>(true));
  EXPECT_EQ(v.mldsaCachedVerify("shortened", t0), std::nullopt);  // pruned
  // 4098 entries before the trigger, minus the shortened one, plus the trigger itself.
  EXPECT_EQ(v.cacheSize(), MLDSAVerifier::kCachePruneAbove + 2);
  // Every expired entry goes, wherever it was stored.
  v.storeMLDSAVerifyCache("late", true, t0 + 2h, t0 + 3h);
  // At t0 + 3h all 4098 earlier entries are past their expiry. The prune empties the map before
  // the new entry goes in.
  EXPECT_EQ(v.cacheSize(), 1u);
}

// --- batch verifier ------------------------------------------------------------------------

TEST(VerifyMLDSA65Batch, NeedsLattixExceptForAnEmptyList) {
  MLDSAVerifier v;
  VerifyKeys k;
  const std::vector<mldsaVerifyItem> one{k.item("m")};
  struct Case {
    const char* name;
    frame::PQConfig pq;
  } cases[] = {
      {"empty path", pqConfig("", true)},
      {"missing file", pqConfig("/nonexistent/lattix", true)},
      {"not configured",
       [] {
         auto pq = pqConfig(LATTIX_BINARY_PATH, true);
         pq.Configured = false;
         return pq;
       }()},
  };
  for (const auto& c : cases) {
    // The empty list is answered before the settings are looked at, so it succeeds even where
    // lattix cannot be used.
    auto empty = v.verifyBatch(c.pq, nullptr, ctx(), {});
    ASSERT_TRUE(empty) << c.name;
    EXPECT_TRUE(empty->empty());
    auto r = v.verifyBatch(c.pq, nullptr, ctx(), one);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "lattix is not configured") << c.name;
  }
  // The check for lattix comes before the daemon attempt, so although the daemon is on in every
  // case no pool was made.
  EXPECT_EQ(v.currentPool(), nullptr);
}

TEST(VerifyMLDSA65Batch, CachedItemsAreNotSentAgain) {
  EnvGuard env;
  env.unset("RELAY_MLDSA_VERIFY_CACHE_TTL");
  StandIn lattix;
  MLDSAVerifier v;
  AdmissionPQStats stats;
  // With the daemon off, each batch that has uncached items is exactly one one-shot run, which
  // makes the runs countable.
  const auto pq = pqConfig(lattix.path(), false);
  VerifyKeys k;
  const auto a = k.item("a"), b = k.forged("b"), c = k.item("c");

  auto first = v.verifyBatch(pq, &stats, ctx(), std::vector<mldsaVerifyItem>{b});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, std::vector<bool>{false});

  // b comes from the cache and only a and c are sent, so the two answers must land in positions 0
  // and 2, around the cached false.
  auto three = v.verifyBatch(pq, &stats, ctx(), std::vector<mldsaVerifyItem>{a, b, c});
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(*three, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(lattix.runs("mldsa-verify-batch"), 2);
  auto sizes = lattix.oneShotSizes();
  // The directory lists its files in no fixed order, so the sizes are sorted before they are
  // compared.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2}));

  auto again = v.verifyBatch(pq, &stats, ctx(), std::vector<mldsaVerifyItem>{a, b, c});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(lattix.runs("mldsa-verify-batch"), 2);  // no run at all
  EXPECT_EQ(lattix.runs("daemon-jsonl"), 0);        // the daemon is off

  // 1 item from the first batch, 2 from the second and none from the third: cached items touch no
  // counter.
  EXPECT_EQ(stats.started.load(), 3u);
  EXPECT_EQ(stats.samples.load(), 3u);
  EXPECT_EQ(stats.failed.load(), 1u);  // the forged item

  // Duplicates within one call are each sent.
  auto d = k.item("d");
  auto dup = v.verifyBatch(pq, &stats, ctx(), std::vector<mldsaVerifyItem>{d, d});
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup, (std::vector<bool>{true, true}));
  sizes = lattix.oneShotSizes();
  // One input of two items held a and c, the other holds d twice. The cache is filled only after
  // the run, so the second d could not find the first.
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 2u), 2);
}

TEST(VerifyMLDSA65Batch, ExpiredResultsAreCheckedAgain) {
  EnvGuard env;
  env.set("RELAY_MLDSA_VERIFY_CACHE_TTL", "1ms");
  StandIn lattix;
  MLDSAVerifier v;
  const auto pq = pqConfig(lattix.path(), false);
  const std::vector<mldsaVerifyItem> items{VerifyKeys().item("x")};
  ASSERT_TRUE(v.verifyBatch(pq, nullptr, ctx(), items));
  // Well past the 1 ms lifetime, which counts from the start of the first call, so the entry has
  // expired when the second call looks.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(v.verifyBatch(pq, nullptr, ctx(), items));
  EXPECT_EQ(lattix.runs("mldsa-verify-batch"), 2);
}

TEST(VerifyMLDSA65Batch, DaemonServesBatchesInOrder) {
  StandIn lattix;
  MLDSAVerifier v;
  AdmissionPQStats stats;
  const auto pq = pqConfig(lattix.path(), true, 2);
  VerifyKeys k, other(0x11);
  auto wrongKey = k.item("w");
  wrongKey.PublicKey = other.pk;
  auto shortKey = k.item("s");
  // A key one byte short must come back as false for this item alone and not as an error that
  // would cost the whole batch its answers.
  shortKey.PublicKey.pop_back();
  const std::vector<mldsaVerifyItem> items{k.item("1"), wrongKey, k.item("2"), shortKey, other.item("3")};

  auto r = v.verifyBatch(pq, &stats, ctx(), items);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<bool>{true, false, true, false, true}));
  // Five items go to a single daemon although the pool may hold two; only larger batches are
  // shared out.
  EXPECT_EQ(lattix.runs("daemon-jsonl"), 1);
  EXPECT_EQ(lattix.runs("mldsa-verify-batch"), 0);
  ASSERT_NE(v.currentPool(), nullptr);
  EXPECT_EQ(v.currentPool()->total(), 1);
  EXPECT_EQ(stats.started.load(), 5u);
  EXPECT_EQ(stats.failed.load(), 2u);
  EXPECT_EQ(stats.samples.load(), 5u);
  EXPECT_GT(stats.totalMicro.load(), 0u);

  // Concurrent callers share at most two daemons and all get their own answers.
  std::atomic<int> wrong{0};
  {
    // The threads are joined when this vector goes out of scope, so wrong has its final value
    // before it is read below. Each caller sends a valid and a forged item under its own message,
    // so an answer that reached another caller or changed places is likely to show.
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 4; ++i) {
          std::string msg = "t" + std::to_string(t) + "-" + std::to_string(i);
          auto res =
              v.verifyBatch(pq, nullptr, ctx(), std::vector<mldsaVerifyItem>{k.item(msg), k.forged(msg)});
          if (!res || *res != std::vector<bool>{true, false}) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  // The daemon from the first batch is in this count, so at most one more was started for 32
  // concurrent batches.
  EXPECT_LE(lattix.runs("daemon-jsonl"), 2);
  EXPECT_EQ(lattix.runs("mldsa-verify-batch"), 0);

  auto pids = lattix.daemonPids();
  v.close();
  EXPECT_EQ(v.currentPool(), nullptr);
  EXPECT_FALSE(v.mldsaDaemonDisabled(Clock::now()));  // shut-down sets no cool-down
  // reapedChild does not wait, so this holds only if close had killed and collected the children
  // before it returned.
  for (pid_t p : pids) EXPECT_TRUE(reapedChild(p));
}

TEST(VerifyMLDSA65Batch, DaemonKilledMidBatchFallsBackAndCoolsDown) {
  // Answers the handshake, then kills itself when the batch arrives.
  StandIn lattix("read -r l; echo '{\"ok\":true}'; read -r l; kill -9 $$\n");
  MLDSAVerifier v;
  AdmissionPQStats stats;
  const auto pq = pqConfig(lattix.path(), true, 2);
  VerifyKeys k;

  // The daemon's death is a pool error but not a timeout or cancellation, so verifyBatch goes on
  // to the one-shot run with both items and the caller sees a normal result.
  auto r = v.verifyBatch(pq, &stats, ctx(), std::vector<mldsaVerifyItem>{k.item("a"), k.forged("b")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<bool>{true, false}));  // from the one-shot run
  EXPECT_EQ(lattix.runs("daemon-jsonl"), 1);
  EXPECT_EQ(lattix.runs("mldsa-verify-batch"), 1);
  EXPECT_EQ(v.currentPool(), nullptr);
  const auto now = Clock::now();
  EXPECT_TRUE(v.mldsaDaemonDisabled(now));
  // The cool-down was set before now was read, so 11 s after now its 10 s have passed.
  EXPECT_FALSE(v.mldsaDaemonDisabled(now + MLDSAVerifier::kDaemonCooldown + 1s));
  ASSERT_EQ(lattix.daemonPids().size(), 1u);
  EXPECT_TRUE(reapedChild(lattix.daemonPids()[0]));

  // During the cool-down no daemon is started: batches run one-shot.
  auto next = v.verifyBatch(pq, &stats, ctx(), std::vector<mldsaVerifyItem>{k.item("c")});
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, std::vector<bool>{true});
  // Still the one start from the first batch, so the cool-down kept the second from making a new
  // pool.
  EXPECT_EQ(lattix.runs("daemon-jsonl"), 1);
  EXPECT_EQ(lattix.runs("mldsa-verify-batch"), 2);
  // Even an empty list is refused here, because the cool-down is checked before the payloads are
  // looked at.
  auto attempt = v.verifyMLDSA65BatchDaemon(pq, ctx(), {});
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error().message(), "mldsa daemon temporarily disabled");
}

TEST(VerifyMLDSA65Batch, SilentDaemonHitsTheLimitAndIsReaped) {
  // Answers the handshake and then nothing more. exec gives sleep the recorded process id, so that
  // id is also the process that has to be killed.
  StandIn lattix("read -r l; echo '{\"ok\":true}'; exec sleep 30\n");
  MLDSAVerifier v;
  AdmissionPQStats stats;
  const auto pq = pqConfig(lattix.path(), true, 1, 300ms);
  VerifyKeys k;

  // The 300 ms cover the whole call, daemon start included. The timeout comes back from the daemon
  // attempt and ends the batch, since the fallback would have no time left.
  auto r = v.verifyBatch(pq, &stats, ctx(), std::vector<mldsaVerifyItem>{k.item("a"), k.item("b")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_EQ(lattix.runs("mldsa-verify-batch"), 0);  // no one-shot run after the limit
  EXPECT_EQ(v.currentPool(), nullptr);
  EXPECT_TRUE(v.mldsaDaemonDisabled(Clock::now()));
  ASSERT_EQ(lattix.daemonPids().size(), 1u);
  EXPECT_TRUE(reapedChild(lattix.daemonPids()[0]));
  EXPECT_EQ(stats.started.load(), 2u);
  // Neither item was judged, but a batch that ends with an error counts all its items as failed.
  EXPECT_EQ(stats.failed.load(), 2u);
  EXPECT_EQ(stats.samples.load(), 2u);
  EXPECT_EQ(v.cacheSize(), 0u);  // an error never writes the cache
}

TEST(VerifyMLDSA65Batch, CallerCancellationEndsTheBatch) {
  // The daemon notes the batch's arrival, and the stop comes only then: a fixed
  // pause could end before a slow machine has even started the daemon.
  StandIn lattix(
      "read -r l; echo '{\"ok\":true}'; read -r l; echo batch-received >> \"$DIR/log\"; exec sleep 30\n");
  MLDSAVerifier v;
  // The request limit is 30 s, longer than the longest wait of the canceller, so the Canceled
  // error can only come from the stop.
  const auto pq = pqConfig(lattix.path(), true, 1, 30s);
  std::stop_source stop;
  // Declared after stop and lattix, so it is destroyed, and thereby joined, before the objects it
  // refers to.
  std::jthread canceller([&stop, &lattix] {
    // Looks at the log every 10 ms for up to 2000 rounds, about 20 s, and then stops the batch
    // anyway, so the test cannot hang if the daemon never gets its input.
    for (int i = 0; i < 2000 && lattix.runs("batch-received") == 0; ++i) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  auto r = v.verifyBatch(pq, nullptr, platform::Context(stop.get_token()),
                         std::vector<mldsaVerifyItem>{VerifyKeys().item("a")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Canceled);
  EXPECT_EQ(lattix.runs("mldsa-verify-batch"), 0);
  ASSERT_EQ(lattix.daemonPids().size(), 1u);
  EXPECT_TRUE(reapedChild(lattix.daemonPids()[0]));
}

TEST(VerifyMLDSA65Batch, ErrorObjectFromTheDaemonIsACountMismatch) {
  // The error object carries no results. It passes as an answer with 0 results for 1 item, so the
  // count check in verifyBatch refuses it while the pool itself reports no failure.
  StandIn lattix(
      "read -r l; echo '{\"ok\":true}'; while read -r l; do echo '{\"error\":\"boom\",\"ok\":false}'; "
      "done\n");
  MLDSAVerifier v;
  const auto pq = pqConfig(lattix.path(), true, 1);
  // The second round builds the same item again. It reaches the daemon because the failed first
  // round stored nothing, and the single start counted below shows that the same process served
  // both.
  for (int i = 0; i < 2; ++i) {
    auto r = v.verifyBatch(pq, nullptr, ctx(), std::vector<mldsaVerifyItem>{VerifyKeys().item("a")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "lattix returned unexpected result count");
  }
  EXPECT_FALSE(v.mldsaDaemonDisabled(Clock::now()));  // the daemon stays in use
  ASSERT_NE(v.currentPool(), nullptr);
  EXPECT_EQ(lattix.runs("daemon-jsonl"), 1);
  EXPECT_EQ(lattix.runs("mldsa-verify-batch"), 0);
  EXPECT_EQ(v.cacheSize(), 0u);
}

TEST(VerifyMLDSA65Batch, OneShotFailureTextIsTheError) {
  // The daemon exits before its handshake and the one-shot run writes one line to stderr and
  // fails, so neither way can give an answer.
  StandIn lattix("exit 1\n",
                 "cat >/dev/null; echo 'mldsa-verify-batch: stdin JSON must be an array' >&2; exit 2\n");
  MLDSAVerifier v;
  AdmissionPQStats stats;
  // Off first, then on: the first batch goes straight to the one-shot run, the second gets there
  // through the failed daemon. The caller must see the one-shot text both times.
  for (bool daemon : {false, true}) {
    auto r = v.verifyBatch(pqConfig(lattix.path(), daemon), &stats, ctx(),
                           std::vector<mldsaVerifyItem>{VerifyKeys().item("a")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mldsa-verify-batch: stdin JSON must be an array");
  }
  // One item in each round. The failed daemon attempt adds nothing of its own, so the fallback
  // does not count the item twice.
  EXPECT_EQ(stats.failed.load(), 2u);
  // With the daemon on, its failed start disabled it before the fallback ran.
  EXPECT_EQ(lattix.runs("daemon-jsonl"), 1);
  EXPECT_TRUE(v.mldsaDaemonDisabled(Clock::now()));
}

// --- batches shared among daemons -------------------------------------------------------------

// Items valid or forged at random, so a result put one place off or a chunk put in another's place shows.
std::vector<mldsaVerifyItem> randomItems(const VerifyKeys& k, std::size_t n, std::vector<bool>& expected,
                                         unsigned seed) {
  // The output of mt19937 is fixed by the standard, so a seed gives the same pattern of valid and
  // forged items on every run.
  std::mt19937 rng(seed);
  std::vector<mldsaVerifyItem> out;
  expected.clear();
  for (std::size_t i = 0; i < n; ++i) {
    // Seed and index make every message different, so no two items of a list share a cache key.
    const std::string msg = "shared " + std::to_string(seed) + "/" + std::to_string(i);
    const bool valid = rng() % 2 == 0;
    out.push_back(valid ? k.item(msg) : k.forged(msg));
    expected.push_back(valid);
  }
  return out;
}

TEST(VerifyMLDSA65Batch, SharedBatchPutsEveryResultInItsPlace) {
  EnvGuard env;
  env.unset("RELAY_MLDSA_VERIFY_CACHE_TTL");
  StandIn lattix;
  MLDSAVerifier v;
  AdmissionPQStats stats;
  const auto pq = pqConfig(lattix.path(), true, 4);
  VerifyKeys k;
  std::vector<bool> expected;
  const auto items = randomItems(k, 80, expected, 1);
  // Every fifth item is known already, so the pending ones are not one run of positions.
  std::vector<mldsaVerifyItem> known;
  // Positions 0, 5, 10 and so on up to 75 make 16 known items, which leaves 64 of the 80 pending.
  for (std::size_t i = 0; i < items.size(); i += 5) known.push_back(items[i]);
  ASSERT_TRUE(v.verifyBatch(pq, &stats, ctx(), known));
  const uint64_t startedBefore = stats.started.load();

  // Pending places and input places drift apart: items 0 and 5 are cached, so pending[0] is item 1
  // and pending[4] is item 6. A result written to its pending place would miss its item.
  auto r = v.verifyBatch(pq, &stats, ctx(), items);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(stats.started.load() - startedBefore, items.size() - known.size());
  EXPECT_EQ(lattix.runs("daemon-jsonl"), 4);  // 64 pending items: four chunks, four daemons
  EXPECT_EQ(lattix.runs("mldsa-verify-batch"), 0);
  auto again = v.verifyBatch(pq, &stats, ctx(), items);  // all from the cache now
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, expected);
  EXPECT_EQ(lattix.runs("daemon-jsonl"), 4);
}

TEST(VerifyMLDSA65Batch, DaemonDyingMidSharedBatchFallsBackForTheWholeBatch) {
  // The first daemon to get a chunk dies; the others hand their line to the real daemon.
  StandIn lattix(
      "read -r l; echo '{\"ok\":true}'; read -r l\n"
      "if mkdir \"$DIR/died\" 2>/dev/null; then kill -9 $$; fi\n"
      "exec \"$REAL\" daemon-jsonl < <(printf '%s\\n' \"$l\"; exec cat)\n");
  // mkdir succeeds for just one process, so exactly one daemon dies, whichever comes first. The
  // others have already consumed their batch line with read, so they print it again ahead of the
  // rest of the input for the binary.
  MLDSAVerifier v;
  const auto pq = pqConfig(lattix.path(), true, 3);
  std::vector<bool> expected;
  const auto items = randomItems(VerifyKeys(), 48, expected, 2);
  auto r = v.verifyBatch(pq, nullptr, ctx(), items);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, expected);
  // One start for each of the three daemons. The cool-down then rules out a replacement for the
  // dead one.
  EXPECT_EQ(lattix.runs("daemon-jsonl"), 3);
  EXPECT_EQ(lattix.runs("mldsa-verify-batch"), 1);
  EXPECT_EQ(lattix.oneShotSizes(), std::vector<std::size_t>{48});  // the whole batch, not the lost chunk
  EXPECT_TRUE(v.mldsaDaemonDisabled(Clock::now()));
  EXPECT_EQ(v.currentPool(), nullptr);
  // Includes the two daemons that did not die: dropping the pool ends them too.
  for (pid_t p : lattix.daemonPids()) EXPECT_TRUE(reapedChild(p));
}

TEST(VerifyMLDSA65Batch, LimitPassingDuringASharedBatchEndsIt) {
  StandIn lattix("read -r l; echo '{\"ok\":true}'; exec sleep 60\n");
  MLDSAVerifier v;
  AdmissionPQStats stats;
  const auto pq = pqConfig(lattix.path(), true, 4, 500ms);
  // The daemons are started first, so the limit falls on the batch itself.
  v.ensureMLDSAVerifierPool(pq)->prewarm(platform::Context().with_timeout(30s));
  // All four daemons have done their handshake and sit idle, so no part of the 500 ms goes into
  // starting them.
  ASSERT_EQ(v.currentPool()->idlePids().size(), 4u);
  std::vector<bool> expected;
  // The items are built as an argument, before verifyBatch is entered, so signing 64 messages does
  // not use up the limit.
  auto r = v.verifyBatch(pq, &stats, ctx(), randomItems(VerifyKeys(), 64, expected, 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Timeout) << r.error().message();
  EXPECT_EQ(lattix.runs("mldsa-verify-batch"), 0);
  EXPECT_TRUE(v.mldsaDaemonDisabled(Clock::now()));
  EXPECT_EQ(v.currentPool(), nullptr);
  EXPECT_EQ(stats.failed.load(), 64u);
  EXPECT_EQ(v.cacheSize(), 0u);
  ASSERT_EQ(lattix.daemonPids().size(), 4u);
  // All four were busy with a chunk when the limit passed, and each must be killed and collected
  // before the call returns.
  for (pid_t p : lattix.daemonPids()) EXPECT_TRUE(reapedChild(p));
}

TEST(VerifyMLDSA65Batch, ChunkCountsAreCheckedOneByOne) {
  // Two daemons answer every item true, one with a result too many, the other with one too few: the
  // totals agree, the places do not.
  StandIn lattix(
      "read -r l; echo '{\"ok\":true}'\n"
      "if mkdir \"$DIR/first\" 2>/dev/null; then extra=1; else extra=-1; fi\n"
      "while read -r l; do n=$(( $(grep -o '\"m\":' <<<\"$l\" | wc -l) + extra )); out=''\n"
      "  for ((i = 0; i < n; i++)); do out=\"$out${out:+,}{\\\"ok\\\":true}\"; done\n"
      "  echo \"{\\\"results\\\":[$out]}\"; done\n");
  // The script counts the items of a line by their "m": fields and adds or takes away one. With 16
  // items for each daemon the answers number 17 and 15, together the 32 that were sent.
  MLDSAVerifier v;
  const auto pq = pqConfig(lattix.path(), true, 2);
  VerifyKeys k;
  std::vector<mldsaVerifyItem> forged;
  // Every item is forged while the script answers true throughout, so a check of the total alone
  // would report all 32 as verified.
  for (int i = 0; i < 32; ++i) forged.push_back(k.forged("f" + std::to_string(i)));
  auto r = v.verifyBatch(pq, nullptr, ctx(), forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lattix returned unexpected result count");
  EXPECT_EQ(lattix.runs("daemon-jsonl"), 2);
  // The batch failed before any store, so none of the false claims can be served from the cache
  // later.
  EXPECT_EQ(v.cacheSize(), 0u);
  EXPECT_FALSE(v.mldsaDaemonDisabled(Clock::now()));
}

// --- through the App ----------------------------------------------------------------------

TEST(VerifyMLDSA65Batch, AppCountsIntoTheAdmissionShieldAndClosesItsDaemons) {
  StandIn lattix;
  auto app = std::make_unique<frame::App>();
  app->cfg.PQ = pqConfig(lattix.path(), true, 3);
  // verifyMLDSA65Batch needs app->traffic, which a new App does not have, as the bare one below
  // shows.
  ensureAdmissionShield(*app);

  VerifyKeys k;
  auto r = verifyMLDSA65Batch(*app, ctx(), std::vector<mldsaVerifyItem>{k.item("a"), k.forged("b")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<bool>{true, false}));
  auto* pq = admissionPQStats(*app);
  ASSERT_NE(pq, nullptr);
  EXPECT_EQ(pq->started.load(), 2u);
  EXPECT_EQ(pq->failed.load(), 1u);

  // The prewarm runs in the background. currentPool is already set on the next line because the
  // batch above made the pool.
  startMLDSAVerifierPrewarm(*app);
  auto pool = app->traffic->mldsa.currentPool();
  ASSERT_NE(pool, nullptr);
  // Polls every 10 ms for at most about 10 s, until the daemon that served the batch and the two
  // added by the prewarm are all idle.
  for (int i = 0; i < 1000 && pool->idlePids().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool->idlePids().size(), 3u);
  // Gives up the test's own share of the pool, so that Close works without another owner.
  pool.reset();

  app->Close();
  auto pids = lattix.daemonPids();
  // Three starts in all: the prewarm filled the pool up to its size and did not start three more
  // beside the existing daemon.
  EXPECT_EQ(pids.size(), 3u);
  for (pid_t p : pids) EXPECT_TRUE(reapedChild(p));

  frame::App bare;  // no traffic state
  auto none = verifyMLDSA65Batch(bare, ctx(), std::vector<mldsaVerifyItem>{k.item("a")});
  EXPECT_FALSE(none);
  // The empty list is answered before app.traffic is looked at, so it succeeds even on this App.
  EXPECT_TRUE(verifyMLDSA65Batch(bare, ctx(), {}));
}

TEST(VerifyMLDSA65Batch, DaemonOffStartsNoDaemonNotEvenByPrewarm) {
  StandIn lattix;
  frame::App app;
  app.cfg.PQ = pqConfig(lattix.path(), false, 2);
  ensureAdmissionShield(app);
  // Returns at once because the daemon is off, without a background task or a pool.
  startMLDSAVerifierPrewarm(app);
  auto r = verifyMLDSA65Batch(app, ctx(), std::vector<mldsaVerifyItem>{VerifyKeys().item("a")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::vector<bool>{true});
  app.Close();
  EXPECT_EQ(lattix.runs("daemon-jsonl"), 0);
  EXPECT_EQ(lattix.runs("mldsa-verify-batch"), 1);
  // Close lets go of the traffic state, and the verifier it holds is destroyed with it.
  EXPECT_EQ(app.traffic, nullptr);
}

}  // namespace
}  // namespace meshd::traffic
