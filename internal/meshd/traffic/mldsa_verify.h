// ML-DSA-65 signature checks of meshd: transport decoding of keys and
// signatures, the short-lived result cache, and the batch verifier that hands
// the uncached items of a call to lattix: pooled daemons when it can (a large
// batch shared among them), else one one-shot run with all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/config.h"
#include "meshd/traffic/lattix_pool.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::traffic {

struct AdmissionPQStats;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// One check; sizes are not looked at here (lattix answers false for wrong ones).
struct mldsaVerifyItem {
  Bytes Message;
  Bytes Signature;
  Bytes PublicKey;
};

// Key or signature text to bytes: hex (one "0x" of either case dropped) when it
// is an even-length hex text of at least 3904 characters; else strict unpadded
// base64url of the trimmed text; else any other non-empty even-length hex.
// nullopt when no reading applies (also for a blank text).
std::optional<Bytes> decodeMLDSATransport(std::string_view text);

// 64 lower-case hex digits: SHA-256 over message, signature and key, each
// preceded by its length as 8 bytes big-endian, so no two triples share a key.
std::string mldsaVerifyCacheKey(ByteView message, ByteView signature, ByteView publicKey);

// RELAY_MLDSA_VERIFY_CACHE_TTL (a positive duration text), default 15 s; read
// at each call.
Duration mldsaVerifyCacheTTL();

// Entries by expiry, so a prune takes the expired ones from the front
// instead of scanning the whole cache.
using mldsaVerifyExpiryIndex = std::multimap<std::chrono::steady_clock::time_point, std::string>;

struct mldsaVerifyCacheEntry {
  bool OK = false;
  std::chrono::steady_clock::time_point ExpiresAt{};
  mldsaVerifyExpiryIndex::iterator Expiry{};
};

// The verifier's part of the App: the result cache and the daemon pool with its
// cool-down. Destroying it closes the pool (its children are killed and reaped).
class MLDSAVerifier {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the daemon is left alone after it failed.
  static constexpr std::chrono::seconds kDaemonCooldown{10};
  // Above this many entries a store first drops the expired ones.
  static constexpr std::size_t kCachePruneAbove = 4096;

  MLDSAVerifier() = default;
  ~MLDSAVerifier();
  MLDSAVerifier(const MLDSAVerifier&) = delete;
  MLDSAVerifier& operator=(const MLDSAVerifier&) = delete;

  // The batch verifier over the given settings; counts into stats when given.
  // Results are in input order; with an error no item may be taken as verified.
  platform::Result<std::vector<bool>> verifyBatch(const frame::PQConfig& pq, AdmissionPQStats* stats,
                                                  const platform::Context& ctx,
                                                  std::span<const mldsaVerifyItem> items);

  // The daemon attempt: fails at once ("mldsa daemon temporarily disabled")
  // while the daemon is off or cooling down; a failure of the pool starts the
  // cool-down. A large batch is shared among the pool's idle daemons; the
  // results come back per chunk, in input order.
  platform::Result<std::vector<mldsaChunkResults>> verifyMLDSA65BatchDaemon(
      const frame::PQConfig& pq, const platform::Context& ctx, std::span<const mldsaVerifyPayload> payloads);

  // The current pool, made (without starting any process) when there is none.
  std::shared_ptr<mldsaVerifierPool> ensureMLDSAVerifierPool(const frame::PQConfig& pq);
  // The current pool or nullptr.
  std::shared_ptr<mldsaVerifierPool> currentPool();
  bool mldsaDaemonDisabled(Clock::time_point now);
  // Closes and forgets the pool and keeps the daemon off for kDaemonCooldown.
  void disableMLDSADaemonTemporarily();
  // Closes and forgets the pool without a cool-down (shut-down).
  void close();

  // Found only when the entry exists and expires after now.
  std::optional<bool> mldsaCachedVerify(const std::string& key, Clock::time_point now);
  // Above kCachePruneAbove entries the ones expired at `now` go first.
  void storeMLDSAVerifyCache(const std::string& key, bool ok, Clock::time_point expiresAt,
                             Clock::time_point now = Clock::now());
  std::size_t cacheSize();

 private:
  std::mutex cacheMu_;
  std::unordered_map<std::string, mldsaVerifyCacheEntry> cache_;
  // One node per entry of cache_, under cacheMu_.
  mldsaVerifyExpiryIndex expiries_;

  std::mutex daemonMu_;
  std::shared_ptr<mldsaVerifierPool> pool_;
  Clock::time_point cooldownUntil_{};
};

// verifyMLDSA65Batch of the App: its settings, its traffic state's verifier and
// the admission counters. An empty list succeeds before anything else is looked
// at; without lattix (LATTIX_PATH empty or missing) the call fails with
// "lattix is not configured".
platform::Result<std::vector<bool>> verifyMLDSA65Batch(frame::App& app, const platform::Context& ctx,
                                                       std::span<const mldsaVerifyItem> items);

// The boot-time prewarm: one background task of the App that starts the pool's
// daemons, when the daemon is on and lattix exists. Failures are not reported.
void startMLDSAVerifierPrewarm(frame::App& app);

}  // namespace meshd::traffic
