/*
 * Writes votes, casts and results as system-chain entries and folds such entries back into votes.
 * A read loads entries through loadEvents or loadScopedEntries and passes them to
 * reconstructGovernanceVotes, which orders them, gathers openings, casts and results, and then
 * works out where each vote stands. Opening builds a vote and appends it; casting and finalizing
 * first call GetVote and go on only if the folded vote still allows the step. store_ serves the
 * reads, and append_ points at the same object when it can also write, so a store that only lists
 * still supports reading.
 */
#include "meshd/governance/repository.h"

#include <algorithm>
#include <set>

#include "meshd/chain/settings.h"
#include "meshd/chain/state.h"
#include "meshd/frame/text.h"
#include "meshd/governance/commitments.h"
#include "meshd/governance/proposals.h"
#include "meshd/governance/snapshot.h"
#include "meshd/governance/tally.h"

namespace meshd::governance {

using chain::SystemChainEntry;
using chain::SystemChainEntryDraft;
using platform::ErrorCode;
using platform::Result;

namespace {

// The kinds a vote is folded from. SETTINGS_UPDATE is not one of them, as SettingsApplication
// loads it separately. The list is built on the first call and then shared by reference.
const std::vector<std::string>& voteKinds() {
  static const std::vector<std::string> k = {"VOTE_OPENED", "VOTE_CAST", "VOTE_FINALIZED"};
  return k;
}

// Adds no detail to the text, because governanceErrorIs compares whole messages and a suffix would
// stop callers from recognising the error.
std::unexpected<platform::Error> fixed(ErrorCode code, std::string_view text) {
  return platform::fail(code, std::string(text));
}

}  // namespace

bool governanceErrorIs(const platform::Error& err, std::string_view text) {
  for (const platform::Error* e = &err; e != nullptr; e = e->cause()) {
    // Compares each link's own text. The full message of a wrapped error also holds the text put
    // in front, as in "decode vote cast e4: ...", and so would not equal the fixed one.
    if (e->own_message() == text) return true;
  }
  return false;
}

// An opening or cast that does not decode gives an empty id rather than an error, so the filter in
// loadScopedEntries passes over it when a real id is asked for.
std::string governanceEntryVoteID(const SystemChainEntry& entry) {
  if (entry.EntryType == "VOTE_CAST") {
    auto cast = GovernanceVoteCast::fromJSON(frame::member(entry.Payload, "cast"));
    return cast ? cast->VoteID : std::string();
  }
  if (entry.EntryType == "VOTE_OPENED") {
    auto vote = GovernanceVote::fromJSON(frame::member(entry.Payload, "vote"));
    return vote ? vote->VoteID : std::string();
  }
  // Remaining kinds carry the id at the top of the payload, which is why a finalization writes
  // vote_id beside its result.
  return governanceText(entry.Payload, "vote_id");
}

// Works in two passes: the first collects records in chain order, the second derives each vote's
// counts and status once all entries have been seen. One entry that fails to decode fails the
// whole fold. nowUnix matters only for votes without a result.
Result<governanceFold> reconstructGovernanceVotes(std::vector<SystemChainEntry> entries, int64_t nowUnix) {
  // Callers may pass entries in any order, yet both the cut-off for late casts and the choice of
  // the first result depend on chain order. Revisions given as 3, 2, 1 are handled as 1, 2, 3.
  chain::sortSystemChainEntries(entries);
  governanceFold fold;
  std::map<std::string, GovernanceTallyResult> results;
  std::map<std::string, std::set<std::string>> conflicts;
  // Votes whose finalization has come by in chain order: a cast after it was
  // never part of the result (appends refuse one; a chain written before that
  // rule may still hold one), so it is not counted.
  std::set<std::string> finalized;
  for (const auto& e : entries) {
    if (e.EntryType == "VOTE_OPENED") {
      auto vote = GovernanceVote::fromJSON(frame::member(e.Payload, "vote"));
      if (!vote) return platform::fail(vote.error().wrap("decode vote opened " + e.EntryID));
      std::string id = vote->VoteID;
      // A later opening with the same id replaces the earlier one.
      fold.Votes[id] = std::move(*vote);
    } else if (e.EntryType == "VOTE_CAST") {
      auto cast = GovernanceVoteCast::fromJSON(frame::member(e.Payload, "cast"));
      if (!cast) return platform::fail(cast.error().wrap("decode vote cast " + e.EntryID));
      if (finalized.contains(cast->VoteID)) continue;
      std::string id = cast->VoteID;
      fold.Casts[id].push_back(std::move(*cast));
    } else if (e.EntryType == "VOTE_FINALIZED") {
      auto result = GovernanceTallyResult::fromJSON(frame::member(e.Payload, "result"));
      if (!result) return platform::fail(result.error().wrap("decode vote finalized " + e.EntryID));
      // The payload is serialized before its entry has a hash, so the certificate id has to be
      // filled in from the entry when it is read back.
      result->CertificateID = e.EntryHash;
      finalized.insert(result->VoteID);
      auto it = results.find(result->VoteID);
      // Two results conflict only when both have a hash and the hashes differ. With "aa" at
      // revision 2 and "bb" at revision 3, both hashes are noted and the "aa" result stays. If the
      // hashes are equal, or one is empty, the later result replaces the earlier, and its
      // certificate id with it.
      if (it != results.end() && !it->second.ResultHash.empty() && !result->ResultHash.empty() &&
          it->second.ResultHash != result->ResultHash) {
        conflicts[result->VoteID].insert(it->second.ResultHash);
        conflicts[result->VoteID].insert(result->ResultHash);
        continue;
      }
      std::string id = result->VoteID;
      results[id] = std::move(*result);
    }
  }
  for (auto& [id, vote] : fold.Votes) {
    if (auto st = ensureGovernanceVoteCommitments(&vote); !st) {
      return platform::fail(st.error().wrap("prepare vote commitments " + id));
    }
    // Indexing adds an empty list for a vote that has no casts; the loop at the end of the
    // function removes it again.
    const auto& casts = fold.Casts[id];
    vote.CastCount = static_cast<int64_t>(casts.size());
    // Emptied first, so that the counts start from zero rather than adding to any that came with
    // the decoded opening. They count casts, not their power.
    vote.GroupCastCount.clear();
    for (const auto& c : casts) ++vote.GroupCastCount[c.Group];
    // A result outranks the clock: a vote with VoteEndUnix 200 that was finalized early is already
    // "finalized" at 150. Settlement status and deposit are taken over only if the result has
    // them, otherwise those of the opening stay.
    if (auto r = results.find(id); r != results.end()) {
      vote.FinalResult = r->second;
      vote.Status = r->second.Status;
      if (!r->second.SettlementStatus.empty()) vote.SettlementStatus = r->second.SettlementStatus;
      if (r->second.Deposit) vote.Deposit = r->second.Deposit;
      auto c = conflicts.find(id);
      if (c != conflicts.end() && !c->second.empty()) {
        vote.LifecycleStatus = "finalization_conflict";
        // The set hands the hashes over sorted and without repeats, so the list does not depend on
        // which result came first. Status still comes from the first.
        vote.ConflictResultHashes.assign(c->second.begin(), c->second.end());
      } else {
        vote.LifecycleStatus = "finalized";
      }
      vote.RequiredUserAction = false;
    } else if (nowUnix >= vote.VoteEndUnix) {
      vote.LifecycleStatus = "finalization_pending";
      vote.RequiredUserAction = false;
    }
  }
  // Casts of a vote id nobody opened stay out of the map's empty lists.
  for (auto it = fold.Casts.begin(); it != fold.Casts.end();) {
    // After this a missing key means no casts, so readers must use find. A list with casts in it
    // stays even if no opening for its id was seen.
    it = it->second.empty() ? fold.Casts.erase(it) : std::next(it);
  }
  return fold;
}

GovernanceRepository::GovernanceRepository(std::string_view chainID,
                                           std::shared_ptr<chain::SystemChainEntryStore> store)
    : store_(std::move(store)) {
  auto id = frame::trimSpace(chainID);
  chainID_ = id.empty() ? std::string(kDefaultChainID) : std::string(id);
  const auto bootstrap = chain::systemSettingsBootstrapFromEnv();  // the view below points into it
  auto network = frame::trimSpace(bootstrap.NetworkID);
  networkID_ = network.empty() ? std::string("orvek-mainnet") : std::string(network);
  // Null both for a null store and for one that cannot append. It owns nothing and is valid only
  // as long as store_ holds the same object.
  append_ = dynamic_cast<chain::SystemChainEntryAppendStore*>(store_.get());
}

Result<std::vector<SystemChainEntry>> GovernanceRepository::loadEvents(const platform::Context& ctx) {
  if (!store_) return fixed(ErrorCode::Unavailable, kErrGovernanceStoreUnavailable);
  chain::SystemChainQuery q{chainID_, voteKinds(), nowUnixOrCurrent(0)};
  return store_->ListEntries(ctx, q);
}

Result<std::vector<SystemChainEntry>> GovernanceRepository::loadScopedEntries(
    const platform::Context& ctx, std::string_view voteID, const std::vector<std::string>& kinds) {
  if (!store_) return fixed(ErrorCode::Unavailable, kErrGovernanceStoreUnavailable);
  // A store that can select by vote does the narrowing itself. With any other, the chain's entries
  // of these kinds are all listed and filtered here by the id they name.
  if (auto* scoped = dynamic_cast<chain::governanceScopedEntryStore*>(store_.get())) {
    return scoped->ListGovernanceEntries(ctx, chainID_, voteID, kinds);
  }
  auto all = store_->ListEntries(ctx, chain::SystemChainQuery{chainID_, kinds, nowUnixOrCurrent(0)});
  if (!all) return platform::fail(all.error());
  std::vector<SystemChainEntry> out;
  for (auto& e : *all) {
    if (governanceEntryVoteID(e) == voteID) out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<GovernanceVote>> GovernanceRepository::ListVotes(const platform::Context& ctx) {
  auto entries = loadEvents(ctx);
  if (!entries) return platform::fail(entries.error());
  auto fold = reconstructGovernanceVotes(std::move(*entries), nowUnixOrCurrent(0));
  if (!fold) return platform::fail(fold.error());
  std::vector<GovernanceVote> votes;
  votes.reserve(fold->Votes.size());
  for (auto& [_, v] : fold->Votes) votes.push_back(std::move(v));
  // The map yields votes in id order; this puts them in listing order.
  sortGovernanceVotes(votes);
  return votes;
}

// Folds just the entries loaded for this id. Casts or a result without an opening make no vote, so
// they end in the not-found error too.
Result<GovernanceVoteWithCasts> GovernanceRepository::GetVote(const platform::Context& ctx,
                                                              std::string_view voteID) {
  auto entries = loadScopedEntries(ctx, voteID, voteKinds());
  if (!entries) return platform::fail(entries.error());
  auto fold = reconstructGovernanceVotes(std::move(*entries), nowUnixOrCurrent(0));
  if (!fold) return platform::fail(fold.error());
  auto it = fold->Votes.find(std::string(voteID));
  if (it == fold->Votes.end()) return fixed(ErrorCode::NotFound, kErrGovernanceVoteNotFound);
  GovernanceVoteWithCasts out{std::move(it->second), {}};
  // A vote without casts has no key here and is returned with an empty list.
  if (auto c = fold->Casts.find(std::string(voteID)); c != fold->Casts.end())
    out.Casts = std::move(c->second);
  return out;
}

// Gives the last SETTINGS_UPDATE in chain order that names the vote. An empty optional is a
// success and means that none was found; an error means the entries could not be loaded.
Result<std::optional<SystemChainEntry>> GovernanceRepository::SettingsApplication(
    const platform::Context& ctx, std::string_view voteID) {
  auto entries = loadScopedEntries(ctx, voteID, {"SETTINGS_UPDATE"});
  if (!entries) return platform::fail(entries.error());
  if (entries->empty()) return std::optional<SystemChainEntry>();
  chain::sortSystemChainEntries(*entries);
  return std::optional<SystemChainEntry>(std::move(entries->back()));
}

// Without PlaceDeposit the vote is completed here and appended on its own. With it, the vote is
// completed inside the store's transaction, since its deposit is known only there. Neither path
// looks for an existing vote; a repeated opening is refused by the store.
Result<std::pair<GovernanceVote, SystemChainEntry>> GovernanceRepository::OpenVoteWithOptions(
    const platform::Context& ctx, const Json& payload, int64_t openAt,
    const GovernanceVoteOpenOptions& opts) {
  // Settled once, so that the vote and its entry carry the same time.
  openAt = nowUnixOrCurrent(openAt);
  auto vote = GovernanceVoteFromPayload(payload, openAt);
  if (!vote) return platform::fail(vote.error());
  // The network and both statuses come from the repository and the options, whatever the payload
  // says, and a blank option leaves a blank status.
  vote->NetworkID = networkID_;
  vote->VerificationStatus = opts.VerificationStatus;
  vote->SettlementStatus = opts.SettlementStatus;
  if (opts.Snapshot) {
    GovernanceVoteSnapshot snap = *opts.Snapshot;
    // The vote id goes in before hashing because the hash is taken over the snapshot as it stands.
    // A hash that came with the snapshot is kept.
    if (snap.VoteID.empty()) snap.VoteID = vote->VoteID;
    if (snap.SnapshotHash.empty()) {
      auto hash = hashGovernanceSnapshot(snap);
      if (!hash) return platform::fail(hash.error());
      snap.SnapshotHash = *hash;
    }
    vote->SnapshotHash = snap.SnapshotHash;
    vote->Snapshot = std::move(snap);
  }
  auto withDeposit = [&](GovernanceVote& v, GovernanceDeposit dep) {
    if (dep.VoteID.empty()) dep.VoteID = v.VoteID;
    // The deposit's status fills only a blank, so a SettlementStatus given in the options wins.
    if (v.SettlementStatus.empty()) v.SettlementStatus = dep.Status;
    v.Deposit = std::move(dep);
  };
  if (opts.Deposit) withDeposit(*vote, *opts.Deposit);
  if (!opts.PlaceDeposit) {
    // Has to follow the snapshot and deposit and come before toJSON, so that the commitments
    // belong to the vote that is stored.
    if (auto st = ensureGovernanceVoteCommitments(&*vote); !st) return platform::fail(st.error());
    auto entry = appendGovernanceEntryWithSigner(ctx, "VOTE_OPENED", Json::obj({{"vote", vote->toJSON()}}),
                                                 openAt, opts.SignerWalletID);
    if (!entry) return platform::fail(entry.error());
    return std::pair{std::move(*vote), std::move(*entry)};
  }

  // Checked before PlaceDeposit can run, so a store without such transactions fails before a
  // deposit is placed.
  auto* sql = dynamic_cast<chain::SQLSystemChainEntryStore*>(append_);
  if (!sql) return platform::fail(ErrorCode::Unavailable, "atomic system chain batch append is unavailable");
  GovernanceVote opened;
  auto entries = sql->AppendBuiltDraftsSerializable(
      ctx, chainID_,
      [&](const platform::Context& c, platform::db::Tx& tx) -> Result<std::vector<SystemChainEntryDraft>> {
        // Starts from the untouched vote on each call, so a repeated call carries over no deposit
        // from the one before.
        opened = *vote;
        auto dep = opts.PlaceDeposit(c, tx);
        if (!dep) return platform::fail(std::move(dep.error()));
        withDeposit(opened, std::move(*dep));
        if (auto st = ensureGovernanceVoteCommitments(&opened); !st) return platform::fail(st.error());
        return std::vector{governanceEntryDraft("VOTE_OPENED", Json::obj({{"vote", opened.toJSON()}}), openAt,
                                                opts.SignerWalletID)};
      });
  if (!entries) return platform::fail(std::move(entries.error()));
  // front() on an empty vector is undefined, hence the check even after a successful append.
  if (entries->empty()) return platform::fail(ErrorCode::Internal, "system chain append returned no entry");
  return std::pair{std::move(opened), std::move(entries->front())};
}

// A built cast is used as it is, its own CreatedAtUnix included; payload is then ignored and
// castAt dates only the entry.
Result<std::pair<GovernanceVoteCast, SystemChainEntry>> GovernanceRepository::CastVoteWithOptions(
    const platform::Context& ctx, const Json& payload, int64_t castAt, std::string_view verificationStatus,
    std::string_view signerWalletID, std::optional<GovernanceVoteCast> built) {
  castAt = nowUnixOrCurrent(castAt);
  GovernanceVoteCast cast;
  if (built) {
    cast = std::move(*built);
  } else {
    auto parsed = GovernanceVoteCastFromPayload(payload, castAt);
    if (!parsed) return platform::fail(parsed.error());
    cast = std::move(*parsed);
  }
  if (!verificationStatus.empty()) {
    cast.SignatureStatus = std::string(verificationStatus);
    cast.VerificationStatus = std::string(verificationStatus);
  }
  auto current = GetVote(ctx, cast.VoteID);
  if (!current) return platform::fail(current.error());
  const auto& vote = current->Vote;
  // Comes before the time check, so a finalized vote is reported as finalized even when its end
  // has passed as well.
  if (vote.FinalResult || vote.Status != "open") {
    return fixed(ErrorCode::AlreadyExists, chain::kErrGovernanceVoteAlreadyFinalized);
  }
  // Measures the cast's own time, not the clock. The end is exclusive: with an end of 200, a cast
  // at 199 is accepted and one at 200 refused.
  if (cast.CreatedAtUnix >= vote.VoteEndUnix) return fixed(ErrorCode::Conflict, kErrGovernanceVoteEnded);
  for (const auto& held : current->Casts) {
    // Voter and group together form the key, so one voter may cast once in "relay" and once in
    // "wallet", but not twice in either.
    if (held.VoterID == cast.VoterID && held.Group == cast.Group) {
      return fixed(ErrorCode::AlreadyExists, chain::kErrGovernanceVoterAlreadyCast);
    }
  }
  auto entry = appendGovernanceEntryWithSigner(ctx, "VOTE_CAST", Json::obj({{"cast", cast.toJSON()}}), castAt,
                                               signerWalletID);
  if (!entry) return platform::fail(entry.error());
  return std::pair{std::move(cast), std::move(*entry)};
}

Result<GovernanceFinalizeOutcome> GovernanceRepository::FinalizeVoteWithApplicationOptions(
    const platform::Context& ctx, std::string_view voteID, int64_t finalizeAt,
    const GovernanceFinalizeOptions& opts) {
  // A cast appended between the read of the casts and the append's lock would
  // be stored below the VOTE_FINALIZED yet left out of its result: the append
  // checks under the lock that the casts stand where they were read, and a
  // moved mark reads and tallies again.
  auto* sql = dynamic_cast<chain::SQLSystemChainEntryStore*>(append_);
  // Attempts 1 to 4 may start over when the casts have moved; the fifth returns the error.
  constexpr int kTallyAttempts = 5;
  // Fixed before the loop, so that a repeated attempt finalizes at the same time as the first.
  finalizeAt = nowUnixOrCurrent(finalizeAt);
  for (int attempt = 1;; ++attempt) {
    std::optional<chain::SQLSystemChainEntryStore::VoteCastMark> mark;
    // The mark must be taken before the casts are read. A cast arriving in between is then tallied
    // but makes the mark stale, which costs one more round. In the opposite order the mark would
    // include a cast that the tally had missed, and the append would not notice.
    if (sql) {
      auto m = sql->VoteCastsMark(ctx, chainID_, voteID);
      if (!m) return platform::fail(m.error());
      mark = *m;
    }
    auto current = GetVote(ctx, voteID);
    if (!current) return platform::fail(current.error());
    const auto& vote = current->Vote;
    if (vote.FinalResult) return fixed(ErrorCode::AlreadyExists, chain::kErrGovernanceVoteAlreadyFinalized);
    // From the end second on, finalizing needs no further condition. With an end of 200,
    // finalizing at 199 requires early finality from the casts and at 200 it does not.
    if (finalizeAt < vote.VoteEndUnix && !governanceEarlyFinality(current->Casts, vote).first) {
      return fixed(ErrorCode::Conflict, kErrGovernanceVoteNotReady);
    }
    auto result = enrichGovernanceResult(networkID_, current->Casts, finalizeAt, vote,
                                         TallyGovernanceVote(vote, current->Casts));
    if (!result) return platform::fail(result.error());
    if (!opts.SettlementStatus.empty()) result->SettlementStatus = opts.SettlementStatus;
    if (opts.Deposit) {
      result->Deposit = opts.Deposit;
      if (result->SettlementStatus.empty()) result->SettlementStatus = opts.Deposit->Status;
    }
    result->ApplicationStatus = opts.ApplicationStatus;
    result->ApplicationErrorCode = opts.ApplicationErrorCode;
    if (opts.AfterTally) opts.AfterTally();

    std::vector<SystemChainEntryDraft> drafts;
    drafts.push_back(governanceEntryDraft(
        "VOTE_FINALIZED", Json::obj({{"vote_id", std::string(voteID)}, {"result", result->toJSON()}}),
        finalizeAt, opts.SignerWalletID));
    // The finalization must stay first, because the returned entries are read by position: 0 is
    // the finalization, 1 the application.
    if (opts.ApplicationDraft) drafts.push_back(*opts.ApplicationDraft);
    auto entries =
        mark ? sql->AppendDraftsAtVoteCasts(ctx, drafts, voteID, *mark) : appendGovernanceDrafts(ctx, drafts);
    if (!entries) {
      bool moved = false;
      for (const platform::Error* e = &entries.error(); e != nullptr; e = e->cause())
        moved = moved || e->own_message() == chain::kErrGovernanceVoteCastsMoved;
      // Only moved casts are worth another round, as a new read can cure them. Other failures are
      // returned at once.
      if (mark && moved && attempt < kTallyAttempts) continue;
      return platform::fail(entries.error());
    }
    if (entries->size() != drafts.size()) {
      return platform::fail(ErrorCode::Internal,
                            "governance finalization append returned an invalid entry count");
    }
    GovernanceFinalizeOutcome out;
    // Set after the append because the hash exists only then; the fold fills in the same value on
    // a later read.
    result->CertificateID = (*entries)[0].EntryHash;
    out.Result = std::move(*result);
    out.Entry = std::move((*entries)[0]);
    if (entries->size() > 1) out.Application = std::move((*entries)[1]);
    return out;
  }
}

// Appends an application apart from its finalization. It uses the batch path, so it needs a store
// that takes drafts.
Result<SystemChainEntry> GovernanceRepository::AppendApplicationDraft(const platform::Context& ctx,
                                                                      const SystemChainEntryDraft& draft) {
  auto entries = appendGovernanceDrafts(ctx, {draft});
  if (!entries) return platform::fail(entries.error());
  if (entries->size() != 1) {
    return platform::fail(ErrorCode::Internal,
                          "governance application append returned an invalid entry count");
  }
  return std::move(entries->front());
}

// Sets no revision or previous hash, unlike the entry built by hand in
// appendGovernanceEntryWithSigner. The entry takes effect at the moment it is created, and a blank
// signer is left unset rather than stored as empty text.
SystemChainEntryDraft GovernanceRepository::governanceEntryDraft(std::string_view entryType,
                                                                 const Json& payload, int64_t createdAt,
                                                                 std::string_view signerWalletID) const {
  SystemChainEntryDraft d;
  d.ChainID = chainID_;
  d.EntryType = std::string(entryType);
  d.Payload = payload;
  d.CreatedAt = nowUnixOrCurrent(createdAt);
  d.EffectiveFrom = d.CreatedAt;
  if (!signerWalletID.empty()) d.SignerWalletID = std::string(signerWalletID);
  d.Status = "active";
  return d;
}

// Makes no checks of the vote itself; those belong to the callers. A store that takes drafts gets
// one, otherwise the entry is built here and inserted.
Result<SystemChainEntry> GovernanceRepository::appendGovernanceEntryWithSigner(
    const platform::Context& ctx, std::string_view entryType, const Json& payload, int64_t createdAt,
    std::string_view signerWalletID) {
  if (!append_) return fixed(ErrorCode::Unavailable, kErrGovernanceStoreUnavailable);
  createdAt = nowUnixOrCurrent(createdAt);
  if (auto* drafts = dynamic_cast<chain::SystemChainDraftAppendStore*>(append_)) {
    auto entries =
        drafts->AppendDrafts(ctx, {governanceEntryDraft(entryType, payload, createdAt, signerWalletID)});
    if (!entries) return platform::fail(entries.error());
    if (entries->empty()) return platform::fail(ErrorCode::Internal, "system chain append returned no entry");
    return std::move(entries->front());
  }
  // The revision and the previous hash go into the entry, so both must be known before it is
  // built.
  auto revision = append_->NextRevision(ctx, chainID_);
  if (!revision) return platform::fail(revision.error());
  auto prev = latestEntryHash(ctx);
  if (!prev) return platform::fail(prev.error());
  std::optional<std::string> signer;
  if (!signerWalletID.empty()) signer = std::string(signerWalletID);
  auto entry = chain::BuildSystemChainEntry(chainID_, entryType, *revision, payload, *prev, createdAt,
                                            createdAt, signer, std::nullopt, "active");
  if (!entry) return platform::fail(entry.error());
  auto inserted = append_->AppendEntry(ctx, *entry);
  if (!inserted) return platform::fail(inserted.error());
  return std::move(*entry);
}

// Does not fall back to single appends: a finalization and its application would then no longer be
// one batch.
Result<std::vector<SystemChainEntry>> GovernanceRepository::appendGovernanceDrafts(
    const platform::Context& ctx, const std::vector<SystemChainEntryDraft>& drafts) {
  if (!append_) return fixed(ErrorCode::Unavailable, kErrGovernanceStoreUnavailable);
  auto* batch = dynamic_cast<chain::SystemChainDraftAppendStore*>(append_);
  if (!batch)
    return platform::fail(ErrorCode::Unavailable, "atomic system chain batch append is unavailable");
  return batch->AppendDrafts(ctx, drafts);
}

Result<std::optional<std::string>> GovernanceRepository::latestEntryHash(const platform::Context& ctx) {
  if (!store_) return std::optional<std::string>();
  // Asks for no particular kind, because an entry links to the one before it whatever its kind. An
  // empty chain gives no hash, which suits the first entry.
  auto entries = store_->ListEntries(ctx, chain::SystemChainQuery{chainID_, {}, nowUnixOrCurrent(0)});
  if (!entries) return platform::fail(entries.error());
  if (entries->empty()) return std::optional<std::string>();
  chain::sortSystemChainEntries(*entries);
  return std::optional<std::string>(entries->back().EntryHash);
}

std::optional<GovernanceRepository> governanceRepository(frame::App& app) {
  std::shared_ptr<chain::SystemChainEntryStore> store;
  // The App's store is wrapped in a pointer with an empty owner: it is not null but never deletes,
  // so the repository must not outlive the App. A store made here is owned by the repository.
  if (app.chain && app.chain->systemChainStore) {
    // The App owns its store; the repository only borrows it.
    store = std::shared_ptr<chain::SystemChainEntryStore>(std::shared_ptr<void>(),
                                                          app.chain->systemChainStore.get());
  } else if (auto own = chain::newSignedSystemChainStore(app)) {
    store = std::move(own);
  } else {
    return std::nullopt;
  }
  // The bootstrap is a temporary that lives until this expression ends, which is enough because
  // the constructor copies the id.
  return GovernanceRepository(chain::systemSettingsBootstrapFromEnv().SystemRootBlockID, std::move(store));
}

}  // namespace meshd::governance
