#include "lattix/mldsa65_key_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lattix/mldsa65_verify.h"
#include "lattix/mldsa_test_support.h"

namespace lattix::mldsa65 {
namespace {

using testing::Bytes;

// Any 1952 bytes expand; the keys differ in their last byte only, so a cache that looked at part of the
// key would mix them up.
struct Keys {
  std::vector<Bytes> bytes;
  std::vector<std::shared_ptr<const ExpandedKey>> expanded;
  explicit Keys(int n) {
    for (int i = 0; i < n; ++i) {
      Bytes pk = testing::pattern(kPublicKeyBytes, 1);
      pk.back() = static_cast<uint8_t>(i);
      expanded.push_back(expand_public_key(pk.data(), Sampler::Portable));
      bytes.push_back(std::move(pk));
    }
  }
  const uint8_t* pk(int i) const { return bytes[i].data(); }
};

TEST(MldsaKeyCache, KeepsTheMostRecentlyUsedWithinCapacity) {
  const Keys k(4);
  KeyCache cache(2);
  EXPECT_EQ(cache.find(k.pk(0)), nullptr);
  cache.insert(k.pk(0), k.expanded[0]);
  cache.insert(k.pk(1), k.expanded[1]);
  EXPECT_EQ(cache.find(k.pk(0)), k.expanded[0]);  // 0 is now the most recent
  cache.insert(k.pk(2), k.expanded[2]);           // so 1 goes
  EXPECT_EQ(cache.find(k.pk(1)), nullptr);
  EXPECT_EQ(cache.find(k.pk(0)), k.expanded[0]);
  EXPECT_EQ(cache.find(k.pk(2)), k.expanded[2]);
  EXPECT_EQ(cache.size(), 2u);

  // The same bytes again replace the entry instead of adding one.
  cache.insert(k.pk(2), k.expanded[3]);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find(k.pk(2)), k.expanded[3]);
  EXPECT_EQ(cache.find(k.pk(3)), nullptr);
}

TEST(MldsaKeyCache, CapacityChanges) {
  const Keys k(3);
  KeyCache cache(0);
  cache.insert(k.pk(0), k.expanded[0]);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.find(k.pk(0)), nullptr);

  cache.set_capacity(3);
  for (int i = 0; i < 3; ++i) cache.insert(k.pk(i), k.expanded[i]);
  EXPECT_EQ(cache.size(), 3u);
  cache.set_capacity(1);  // only the most recent stays
  EXPECT_EQ(cache.capacity(), 1u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(k.pk(2)), k.expanded[2]);
  EXPECT_EQ(cache.find(k.pk(0)), nullptr);
  cache.set_capacity(0);
  EXPECT_EQ(cache.size(), 0u);
}

// An entry handed out stays valid after the cache dropped it.
TEST(MldsaKeyCache, HandedOutEntriesOutliveEviction) {
  const Keys k(2);
  KeyCache cache(1);
  cache.insert(k.pk(0), expand_public_key(k.pk(0), Sampler::Portable));
  const std::shared_ptr<const ExpandedKey> held = cache.find(k.pk(0));
  cache.insert(k.pk(1), k.expanded[1]);
  EXPECT_EQ(cache.find(k.pk(0)), nullptr);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(MldsaKeyCache, ConcurrentVerificationsShareOneCache) {
  constexpr int kThreads = 8;
  std::vector<testing::MldsaKeys> keys;
  std::vector<Bytes> sigs;
  const Bytes message = testing::pattern(40, 2);
  for (int i = 0; i < 5; ++i) {
    keys.push_back(testing::mldsa_keys(testing::pattern(32, static_cast<uint8_t>(i))));
    sigs.push_back(testing::mldsa_sign(message, keys.back().sk));
  }
  KeyCache cache(3);  // fewer entries than keys: finds, inserts and evictions race
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const size_t i = static_cast<size_t>(t + round) % keys.size();
        const size_t j = (i + 1) % keys.size();
        const Sampler s = round % 2 ? best_sampler() : Sampler::Portable;
        if (verify(message, sigs[i], keys[i].pk.data(), &cache, s) != 0) ++wrong;
        if (verify(message, sigs[i], keys[j].pk.data(), &cache, s) == 0) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cache.size(), 3u);
}

}  // namespace
}  // namespace lattix::mldsa65
