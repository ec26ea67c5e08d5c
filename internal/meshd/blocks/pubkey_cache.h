// The keys bound to blocks, as the commit routes look them up: found keys are
// kept for five minutes, a missing key for half a second (so that a block
// just bound is usable almost at once), and concurrent lookups that miss the
// same blocks share one query. Bindings never change, so a found entry never
// turns wrong.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/single_flight.h"
#include "meshd/traffic/mldsa_verify.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::blocks {

struct blockPubKeyRecord {
  std::string PublicKey;
  std::string Algorithm;  // "ML-DSA-65" for a NULL column
  // The key's decoding (nullopt: the algorithm and text are no ML-DSA-65
  // public key), made once when the row is loaded and shared by the cache
  // entry and its copies, so that a check does not decode the stored text
  // again. Null when not made (decodedKey then decodes the text itself).
  std::shared_ptr<const std::optional<traffic::Bytes>> DecodedKey{};

  // The decoding the record carries, else the texts decoded now.
  std::optional<traffic::Bytes> decodedKey() const;
};

// The record of a stored row, its decoding made.
blockPubKeyRecord blockPubKeyRecordOf(std::string publicKey, std::string algorithm);

using blockPubKeyRecords = std::unordered_map<std::string, blockPubKeyRecord>;

struct blockPubKeyCacheEntry {
  std::chrono::steady_clock::time_point ExpiresAt{};
  bool Found = false;
  blockPubKeyRecord Record;
};

// Above this many entries a store sweeps the expired ones.
inline constexpr std::size_t kBlockPubKeyCacheSweepAbove = 16384;

// The loader of the ids that missed (fetchBlockPubKeyRecordsDB unless a test gives another).
using blockPubKeyLoader = std::function<platform::Result<blockPubKeyRecords>(
    const platform::Context&, const std::vector<std::string>&)>;

class blockPubKeyCache {
 public:
  // The cached lookup: fresh entries answer, the misses are loaded once for
  // all concurrent askers of the same set and stored; a failed load stores
  // nothing. Ids are trimmed and lower-cased; blank ones are skipped.
  platform::Result<blockPubKeyRecords> lookup(const platform::Context& ctx,
                                              const std::vector<std::string>& ids,
                                              std::chrono::nanoseconds positiveTTL,
                                              std::chrono::nanoseconds negativeTTL,
                                              const blockPubKeyLoader& load);
  // Records a load: a found key for positiveTTL, a missing one for
  // negativeTTL (a life that is not positive stores nothing of its kind).
  void store(const std::vector<std::string>& ids, const blockPubKeyRecords& loaded,
             std::chrono::nanoseconds positiveTTL, std::chrono::nanoseconds negativeTTL,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  std::size_t size();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, blockPubKeyCacheEntry> entries_;
  frame::SingleFlight<std::string, platform::Result<blockPubKeyRecords>> flights_;
};

// RELAY_BLOCK_PUBKEY_CACHE_TTL (default 300 s) and
// RELAY_BLOCK_PUBKEY_NEGATIVE_CACHE_TTL (default 500 ms), read at each lookup;
// a value that is not a positive duration gives the default.
std::chrono::nanoseconds blockPubKeyCacheTTL();
std::chrono::nanoseconds blockPubKeyNegativeCacheTTL();

// The keys of the blocks through the App's cache; unbound blocks are absent.
platform::Result<blockPubKeyRecords> fetchBlockPubKeyRecords(frame::App& app, const platform::Context& ctx,
                                                             const std::vector<std::string>& ids);
// One query on the hot pool.
platform::Result<blockPubKeyRecords> fetchBlockPubKeyRecordsDB(frame::App& app, const platform::Context& ctx,
                                                               const std::vector<std::string>& ids);

}  // namespace meshd::blocks
