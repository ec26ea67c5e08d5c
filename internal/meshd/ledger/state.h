// The ledger area's part of the App: the wallet-write readiness cache and the
// wallet-write peer cache, each behind its own lock, held only to read or
// replace one entry (never during a build or a probe), and the store override.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/json/value.h"

namespace meshd::ledger {

class WalletLedgerRepository;
class certifiedApplier;

struct walletTransferReadinessCacheEntry {
  std::chrono::steady_clock::time_point ExpiresAt{};
  std::optional<platform::json::Json> Payload;  // absent until the first store
};

// One remembered transfer answer: its tx hash and a deep copy of the answer.
struct walletTransferReplayCacheEntry {
  std::chrono::steady_clock::time_point ExpiresAt{};
  std::string TxHash;
  platform::json::Json Payload;
  std::size_t Bytes = 0;  // what the entry is counted as against the byte bound
};

struct State {
  // Peers beyond this many make a store drop the expired entries first, then the
  // one closest to expiry.
  static constexpr std::size_t kPeerCacheMaxEntries = 1024;

  mutable std::mutex walletWriteCacheMu;
  walletTransferReadinessCacheEntry walletWriteCache;
  // A reader is building the next record while the cached one is still fresh.
  bool walletWriteRefreshing = false;

  // Keyed by the peer's normal base URL.
  mutable std::mutex walletWritePeerCacheMu;
  std::unordered_map<std::string, walletTransferReadinessCacheEntry> walletWritePeerCache;

  // The transfer replay cache, keyed by idempotency key, with an index by
  // expiry for eviction. Bounded by entries and by the bytes of the answers.
  static constexpr std::size_t kReplayCacheMaxEntries = 4096;
  static constexpr std::size_t kReplayCacheMaxBytes = 16u << 20;
  mutable std::mutex walletTransferReplayMu;
  std::unordered_map<std::string, walletTransferReplayCacheEntry> walletTransferReplay;
  std::set<std::pair<std::chrono::steady_clock::time_point, std::string>> walletTransferReplayByExpiry;
  std::size_t walletTransferReplayBytes = 0;

  // Certified apply: attempts and retries since start, and until when (steady
  // clock nanoseconds) a first attempt queues at once because attempts have
  // recently lost to one another.
  std::atomic<int64_t> certifiedApplyAttempts{0};
  std::atomic<int64_t> certifiedApplyRetries{0};
  std::atomic<int64_t> certifiedApplyContendedUntil{0};
  // Where committed transfers spent their transaction, summed in nanoseconds:
  // the lookup pipeline (queue and key locks, reads, height), building the
  // certificate and the writes, and the write pipeline with the commit.
  std::atomic<int64_t> certifiedApplyCommitted{0};
  std::atomic<int64_t> certifiedApplyLookupNanos{0};
  std::atomic<int64_t> certifiedApplyBuildNanos{0};
  std::atomic<int64_t> certifiedApplyCommitNanos{0};

  // The certified applier, made and started at its first use; groups it
  // committed, the members they held, and groups it had to apply member by
  // member with the members those held.
  std::once_flag certifiedApplierOnce;
  std::shared_ptr<certifiedApplier> certifiedApplierRunning;
  std::atomic<int64_t> certifiedApplierGroups{0};
  std::atomic<int64_t> certifiedApplierMembers{0};
  std::atomic<int64_t> certifiedApplierSplits{0};
  std::atomic<int64_t> certifiedApplierAlone{0};
  // Runs of a group written set-wise, and their members.
  std::atomic<int64_t> certifiedApplierSetWiseRuns{0};
  std::atomic<int64_t> certifiedApplierSetWiseMembers{0};
  // Members whose lookups were read set-wise, with their span's.
  std::atomic<int64_t> certifiedApplierSetWiseReadMembers{0};

  // The certificate reconciler: when its last rate-limited run started (zero
  // before the first), read and set under the lock only.
  std::mutex syncLedgerReconcileMu;
  std::chrono::steady_clock::time_point syncLedgerReconciledAt{};
  // Set once both ledger tables the reconciler walks have statistics.
  std::atomic<bool> ledgerTablesAnalyzed{false};
  // Walks the sync apply leaves to the reconciler's worker while it runs:
  // the lowest height new evidence arrived at since the worker's last walk.
  std::mutex ledgerWalkMu;
  std::condition_variable_any ledgerWalkWake;
  std::optional<int64_t> ledgerWalkFrom;
  bool ledgerWalkWorker = false;
  std::atomic<int64_t> ledgerWalksAfterApply{0};
  // The periodic walk's mark: after a walk that found the chain whole and
  // the projection equal to it, the evidence changes numbered up to
  // SettledSeq were in it, with these counts of removal and rewrite
  // statements. The next walk reads only what changed since; a changed count
  // (or no mark: the first walk of a process) has the whole chain walked.
  // Read and set under ledgerWholeWalkMu, held for the walk.
  struct wholeWalkMark {
    bool Valid = false;
    int64_t SettledSeq = 0;
    int64_t Removals = 0;
    int64_t Rewrites = 0;
  };
  std::mutex ledgerWholeWalkMu;
  wholeWalkMark ledgerWholeWalk;
  // Periodic walks of the whole chain, and of only what changed.
  std::atomic<int64_t> ledgerWholeWalks{0};
  std::atomic<int64_t> ledgerChangedWalks{0};
  // The public money path decision (network configuration and ledger status),
  // kept for kPublicMoneyPathCacheTTL so that a transfer does not rebuild the
  // ledger status; the engine switch itself is read at every use.
  static constexpr std::chrono::milliseconds kPublicMoneyPathCacheTTL{1000};
  mutable std::mutex publicMoneyPathMu;
  std::chrono::steady_clock::time_point publicMoneyPathExpiresAt{};
  bool publicMoneyPathStatusOK = false;  // valid while publicMoneyPathExpiresAt lies ahead

  // Peer transfers this process is applying now, by idempotency key, whichever
  // path delivered them (the sync log or the network events), with the event
  // text being applied and, once known, its outcome: the other path never
  // queues on such a key's lock; it leaves the key (network events) or waits
  // for certifiedPeerSettled and takes the outcome of the same text (sync
  // log). Guarded by certifiedPeerApplyingMu. certifiedPeerKeyLocks counts the
  // key locks that peer transfers took.
  struct certifiedPeerApply {
    std::string eventText;
    bool applied = false;
  };
  std::mutex certifiedPeerApplyingMu;
  std::condition_variable certifiedPeerSettled;
  std::unordered_map<std::string, std::shared_ptr<certifiedPeerApply>> certifiedPeerApplying;
  std::atomic<int64_t> certifiedPeerKeyLocks{0};

  // A store that replaces the SQL one; never set by the node itself (tests set it).
  std::shared_ptr<WalletLedgerRepository> walletLedger;
};

}  // namespace meshd::ledger
