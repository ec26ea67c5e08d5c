/*
 * Checks ML-DSA-65 signatures in batches by handing them to the lattix program, and remembers each
 * answer for a short time. A batch first looks up every item in the result cache and sends only
 * the misses, to the pooled daemons when they may be used and otherwise to one one-shot run; the
 * answers then go back to their original positions. The cache with its expiry index and the pool
 * with its cool-down have a mutex each, and neither is held while lattix works. A pool failure
 * drops the pool, so later batches go straight to the one-shot run until the cool-down ends.
 */
#include "meshd/traffic/mldsa_verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "meshd/frame/encoding.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/state.h"
#include "meshd/traffic/traffic.h"
#include "platform/crypto/digest.h"

namespace meshd::traffic {

using platform::Error;
using platform::ErrorCode;
using platform::Result;

namespace {

constexpr std::size_t kLongHexMin = 3904;  // the hex text of a 1952-byte public key

// Both digits of every byte value, so encoding takes one table read per byte.
constexpr auto kHexPairs = [] {
  std::array<std::array<char, 2>, 256> t{};
  constexpr char digits[] = "0123456789abcdef";
  // The high half of the byte picks the first digit: 0xab gives digits[10] and digits[11], the
  // text ab.
  for (std::size_t b = 0; b < 256; ++b) t[b] = {digits[b >> 4], digits[b & 15]};
  return t;
}();

// Lower-case hex of the bytes. Every uncached item is encoded before its batch can go out, so this is
// on the path of every large batch.
std::string hexLower(ByteView bytes) {
  std::string out(bytes.size() * 2, '\0');
  char* o = out.data();
  for (uint8_t b : bytes) {
    std::memcpy(o, kHexPairs[b].data(), 2);
    o += 2;
  }
  return out;
}

// Either case: hexDecode reads both, so the text is never lower-cased into a copy.
bool allHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::optional<Bytes> fromHex(std::string_view h) {
  auto b = platform::crypto::hexDecode(h);
  if (!b) return std::nullopt;
  return std::move(*b);
}

// The shifts run from 56 down to 0, so a part of 3 bytes is preceded by seven zero bytes and a 3.
// The 64-bit n keeps a shift by 56 defined where size_t is narrower.
void appendLengthPrefixed(Bytes& out, ByteView part) {
  const uint64_t n = part.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), part.begin(), part.end());
}

// Asks the file system at each call, so a program that appears or goes away is noticed without a
// restart. Only existence is tested, not whether the file can be run.
bool lattixAvailable(const frame::PQConfig& pq) {
  struct stat st {};
  return pq.Configured && !pq.Path.empty() && ::stat(pq.Path.c_str(), &st) == 0;
}

Duration requestLimit(const frame::PQConfig& pq) {
  return pq.RequestLimit <= Duration::zero() ? Duration(std::chrono::seconds(1)) : pq.RequestLimit;
}

// A negative difference counts as 0; cast to unsigned it would add a huge number to the totals.
uint64_t microsSince(MLDSAVerifier::Clock::time_point start) {
  auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(MLDSAVerifier::Clock::now() - start).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

bool isContextEnd(const Error& e) {
  return e.is(ErrorCode::Timeout) || e.is(ErrorCode::Canceled);
}

}  // namespace

// Most hex digits could as well be base64url, so length decides first: abcd is read as base64url
// (69 b7 1d), a 3904-digit key as hex. Short hex gets its turn only when strict base64url refuses
// the text.
std::optional<Bytes> decodeMLDSATransport(std::string_view text) {
  const std::string_view trimmed = frame::trimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  std::string_view h = trimmed;
  // Only h loses the prefix. The base64url reading below takes trimmed, where 0x are two ordinary
  // characters of the alphabet.
  if (h.size() >= 2 && h[0] == '0' && (h[1] == 'x' || h[1] == 'X')) h.remove_prefix(2);
  const bool hex = h.size() % 2 == 0 && allHex(h);
  if (hex && h.size() >= kLongHexMin) return fromHex(h);
  if (auto b = frame::decodeBase64URLRaw(trimmed)) return std::move(*b);
  // A bare 0x leaves h empty, which passes the even-length and all-hex tests; without the check it
  // would decode to zero bytes instead of nullopt.
  if (hex && !h.empty()) return fromHex(h);
  return std::nullopt;
}

std::string mldsaVerifyCacheKey(ByteView message, ByteView signature, ByteView publicKey) {
  Bytes buf;
  // The 24 is three length prefixes of 8 bytes, so the buffer is allocated once.
  buf.reserve(message.size() + signature.size() + publicKey.size() + 24);
  appendLengthPrefixed(buf, message);
  appendLengthPrefixed(buf, signature);
  appendLengthPrefixed(buf, publicKey);
  return platform::crypto::hexEncode(platform::crypto::sha256(ByteView(buf)));
}

Duration mldsaVerifyCacheTTL() {
  return frame::envDuration("RELAY_MLDSA_VERIFY_CACHE_TTL", std::chrono::seconds(15));
}

// --- verifier ----------------------------------------------------------------------

MLDSAVerifier::~MLDSAVerifier() {
  close();
}

// An expired entry is reported as missing but stays in the map. A stored false is an answer too,
// so callers must test the optional before its value.
std::optional<bool> MLDSAVerifier::mldsaCachedVerify(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(cacheMu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || it->second.ExpiresAt <= now) return std::nullopt;
  return it->second.OK;
}

void MLDSAVerifier::storeMLDSAVerifyCache(const std::string& key, bool ok, Clock::time_point expiresAt,
                                          Clock::time_point now) {
  std::lock_guard lock(cacheMu_);
  if (cache_.size() > kCachePruneAbove) {
    // Each entry leaves the index once, so a store costs O(log n) amortised
    // however many live entries the cache holds.
    while (!expiries_.empty() && expiries_.begin()->first <= now) {
      // The map entry goes first, because its key is read from the index node that the next line
      // destroys.
      cache_.erase(expiries_.begin()->second);
      expiries_.erase(expiries_.begin());
    }
  }
  // Looked up only after the prune, which may have erased the entry of this very key.
  auto [it, fresh] = cache_.try_emplace(key);
  // An entry stored again gives up its old index node. If that node stayed, a prune at the old
  // expiry would drop the renewed entry.
  if (!fresh) expiries_.erase(it->second.Expiry);
  it->second.OK = ok;
  it->second.ExpiresAt = expiresAt;
  // A multimap iterator stays valid until its own node is erased, so the entry can keep it for the
  // next store of the same key.
  it->second.Expiry = expiries_.emplace(expiresAt, key);
}

std::size_t MLDSAVerifier::cacheSize() {
  std::lock_guard lock(cacheMu_);
  return cache_.size();
}

// The settings count only when a pool is made; later calls get the existing pool whatever pq says.
// The shared_ptr keeps the pool object alive for a batch whose pool another thread drops
// meanwhile.
std::shared_ptr<mldsaVerifierPool> MLDSAVerifier::ensureMLDSAVerifierPool(const frame::PQConfig& pq) {
  std::lock_guard lock(daemonMu_);
  if (!pool_) pool_ = std::make_shared<mldsaVerifierPool>(pq.Path, pq.PoolSize, requestLimit(pq));
  return pool_;
}

std::shared_ptr<mldsaVerifierPool> MLDSAVerifier::currentPool() {
  std::lock_guard lock(daemonMu_);
  return pool_;
}

bool MLDSAVerifier::mldsaDaemonDisabled(Clock::time_point now) {
  std::lock_guard lock(daemonMu_);
  return cooldownUntil_ > now;
}

// The pool is forgotten under the lock and closed after it, so callers that only
// look at the cool-down never wait for processes being killed.
void MLDSAVerifier::disableMLDSADaemonTemporarily() {
  std::shared_ptr<mldsaVerifierPool> old;
  {
    std::lock_guard lock(daemonMu_);
    // Moving leaves pool_ null, so the next thread to come here finds nothing to close twice.
    old = std::move(pool_);
    cooldownUntil_ = Clock::now() + kDaemonCooldown;
  }
  if (old) old->close();
}

void MLDSAVerifier::close() {
  std::shared_ptr<mldsaVerifierPool> old;
  {
    std::lock_guard lock(daemonMu_);
    old = std::move(pool_);
  }
  if (old) old->close();
}

// Any error from the pool, a passed time limit included, drops it for all callers. An answer with
// the wrong number of results is not an error here; verifyBatch finds that by counting.
Result<std::vector<mldsaChunkResults>> MLDSAVerifier::verifyMLDSA65BatchDaemon(
    const frame::PQConfig& pq, const platform::Context& ctx, std::span<const mldsaVerifyPayload> payloads) {
  if (!pq.Daemon || mldsaDaemonDisabled(Clock::now())) {
    return platform::fail(ErrorCode::Unavailable, "mldsa daemon temporarily disabled");
  }
  auto pool = ensureMLDSAVerifierPool(pq);
  auto results = pool->verifyChunks(ctx, payloads);
  if (!results) disableMLDSADaemonTemporarily();
  return results;
}

Result<std::vector<bool>> MLDSAVerifier::verifyBatch(const frame::PQConfig& pq, AdmissionPQStats* stats,
                                                     const platform::Context& ctx,
                                                     std::span<const mldsaVerifyItem> items) {
  if (items.empty()) return std::vector<bool>{};
  if (!lattixAvailable(pq)) return platform::fail(ErrorCode::Unavailable, "lattix is not configured");

  const Duration ttl = mldsaVerifyCacheTTL();
  // One reading serves all lookups and stores, so lifetimes count from the start of the call: with
  // 15 s and a batch that took 1 s, an answer is reused for about 14 s more.
  const Clock::time_point now = Clock::now();
  // Slots start as false, so a position that no answer reaches cannot read as verified.
  std::vector<bool> results(items.size(), false);
  struct Pending {
    std::size_t index;
    std::string key;
  };
  std::vector<Pending> pending;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    std::string key = mldsaVerifyCacheKey(it.Message, it.Signature, it.PublicKey);
    if (ttl > Duration::zero()) {
      if (auto hit = mldsaCachedVerify(key, now)) {
        results[i] = *hit;
        continue;
      }
    }
    // Equal items of one call all land here, since nothing is stored before the answers are back.
    pending.push_back({i, std::move(key)});
  }
  if (pending.empty()) return results;

  const uint64_t p = pending.size();
  if (stats) stats->started.fetch_add(p, std::memory_order_relaxed);
  const Clock::time_point start = Clock::now();
  // Without answers every pending item counts as failed. The time is added once per batch: 5 items
  // in 2 ms add 5 to samples and 2000 to totalMicro.
  auto countFailedBatch = [&] {
    if (!stats) return;
    stats->failed.fetch_add(p, std::memory_order_relaxed);
    stats->samples.fetch_add(p, std::memory_order_relaxed);
    stats->totalMicro.fetch_add(microsSince(start), std::memory_order_relaxed);
  };

  // Built in the order of pending, which is what lets answer j be matched to pending[j] later. The
  // daemon attempt and the fallback use the same list.
  std::vector<mldsaVerifyPayload> payloads;
  payloads.reserve(pending.size());
  for (const auto& pe : pending) {
    const auto& it = items[pe.index];
    payloads.push_back({hexLower(it.Message), hexLower(it.Signature), hexLower(it.PublicKey)});
  }

  // One limit covers the daemon attempt and the fallback together.
  const platform::Context batchCtx = ctx.with_timeout(requestLimit(pq));
  std::vector<mldsaChunkResults> got;
  if (auto attempt = verifyMLDSA65BatchDaemon(pq, batchCtx, payloads)) {
    got = std::move(*attempt);
  } else {
    // A spent context leaves no time for a second run. The done() test catches a limit that passed
    // while the pool was failing for some other reason.
    if (isContextEnd(attempt.error()) || batchCtx.done()) {
      countFailedBatch();
      return std::unexpected(std::move(attempt.error()));
    }
    // The whole list is sent, even if some daemons had answered their chunks, because a failed
    // attempt hands back no partial results.
    auto once = runMLDSAVerifyBatchOnce(batchCtx, pq.Path, payloads);
    if (!once) {
      countFailedBatch();
      return std::unexpected(std::move(once.error()));
    }
    // Wrapped as a single chunk, so the count check and the placement below serve both ways.
    got.push_back({payloads.size(), std::move(*once)});
  }

  bool countsMatch = true;
  uint64_t falseCount = 0;
  for (const auto& chunk : got) {
    countsMatch = countsMatch && chunk.Results.size() == chunk.Items;
    falseCount += static_cast<uint64_t>(
        std::count_if(chunk.Results.begin(), chunk.Results.end(), [](const auto& r) { return !r.OK; }));
  }
  if (stats) {
    if (falseCount > 0) stats->failed.fetch_add(falseCount, std::memory_order_relaxed);
    stats->samples.fetch_add(p, std::memory_order_relaxed);
    stats->totalMicro.fetch_add(microsSince(start), std::memory_order_relaxed);
  }
  // Checked per chunk: a short answer from one daemon and a long one from another would add up to
  // the right number with every result after the first misplaced.
  if (!countsMatch) {
    // Returned before anything is stored, so a mismatched answer leaves no cache entry.
    return platform::fail(ErrorCode::Internal, "lattix returned unexpected result count");
  }
  // Runs on across the chunks: after a first chunk of 16, the next chunk starts at pending[16],
  // whose index gives the caller's position.
  std::size_t j = 0;
  for (const auto& chunk : got) {
    for (const auto& r : chunk.Results) {
      results[pending[j].index] = r.OK;
      if (ttl > Duration::zero()) storeMLDSAVerifyCache(pending[j].key, r.OK, now + ttl);
      ++j;
    }
  }
  return results;
}

// --- App entry points ----------------------------------------------------------------

Result<std::vector<bool>> verifyMLDSA65Batch(frame::App& app, const platform::Context& ctx,
                                             std::span<const mldsaVerifyItem> items) {
  if (items.empty()) return std::vector<bool>{};
  if (!app.traffic) return platform::fail(ErrorCode::Unavailable, "mldsa verifier is not available");
  return app.traffic->mldsa.verifyBatch(app.cfg.PQ, &app.traffic->admission.pq, ctx, items);
}

void startMLDSAVerifierPrewarm(frame::App& app) {
  const frame::PQConfig& pq = app.cfg.PQ;
  if (!app.traffic || !pq.Daemon || !lattixAvailable(pq)) return;
  // The task holds app by reference, so it must end before app is destroyed.
  app.startWorker("mldsa verifier prewarm", [&app](std::stop_token stop) {
    const frame::PQConfig& cfg = app.cfg.PQ;
    // The limit grows with the pool: size 3 and a request limit of 10 s give 30 s for the whole
    // prewarm. Sizes below 2 count as one.
    const int64_t times = cfg.PoolSize < 2 ? 1 : cfg.PoolSize;
    const platform::Context ctx = platform::Context(std::move(stop)).with_timeout(requestLimit(cfg) * times);
    app.traffic->mldsa.ensureMLDSAVerifierPool(cfg)->prewarm(ctx);
  });
}

}  // namespace meshd::traffic
