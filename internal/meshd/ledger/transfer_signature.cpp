/*
 * Checks who signed a transfer and builds the ledger metadata it carries. checkBeforeLattix runs
 * the early checks and then splits: a delegate-signed request is checked whole against its spend
 * rule, while an owner-signed one leaves a digest and key inputs for lattix. That remaining work
 * runs in a single-transfer check or a batch check, on a thread or inline, and verdict() joins the
 * thread before reading what it wrote. Verification consumes its inputs, so it runs once per
 * object and the verdict is cached.
 */
#include "meshd/ledger/transfer_signature.h"

#include <span>
#include <string>
#include <system_error>

#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/readiness.h"
#include "meshd/nonces/dsr_limits.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/signing_records.h"
#include "meshd/wallets/transfer_hash.h"
#include "meshd/wallets/wallet_signature.h"
#include "platform/json/reader.h"

namespace meshd::ledger {

namespace {

walletLedgerErrorPayload signatureInvalid(std::string_view message = "wallet transfer signature is invalid") {
  return walletLedgerRefusal(403, "WALLET_SIGNATURE_INVALID", message);
}

walletLedgerErrorPayload verifierFailed() {
  return walletLedgerRefusal(503, "WALLET_SIGNATURE_VERIFIER_UNAVAILABLE",
                             "wallet signature verifier failed");
}

// The transfer route looks for this code and status before it tries forwarding, so changing either
// can end that fallback for a node whose hotPool() is null.
walletLedgerErrorPayload backendUnavailable() {
  return walletLedgerRefusal(503, "LEDGER_BACKEND_UNAVAILABLE", "ledger backend is unavailable");
}

// The transaction hash takes the signature as text from the request, not the decoded bytes in
// `signature`, so a caller may pass empty bytes and still get the same hash. The memo is not an
// input of that hash; it is bound through messageHash, whose signing text contains it.
WalletLedgerTransferMetadata signedMetadata(const walletTransferRequest& req, Bytes signature,
                                            const platform::crypto::Digest256& messageHash) {
  auto hash = wallets::walletTransferHash(req.FromWalletID, req.ToWalletID, req.AmountDecimal, req.Signature,
                                          req.Microtimestamp);
  WalletLedgerTransferMetadata m;
  m.TxHash.assign(hash.begin(), hash.end());
  m.Signature = std::move(signature);
  m.CreatedAtMicro = req.Microtimestamp;
  m.Memo = req.Memo;
  m.MemoSet = true;
  m.SignedMessage = wallets::signedMessageOf(req.FromWalletID, messageHash);
  return m;
}

}  // namespace

std::optional<walletLedgerErrorPayload> verifyWalletTransferSignature(frame::App& app,
                                                                      const platform::Context& ctx,
                                                                      const walletTransferRequest& req,
                                                                      Bytes signature, Bytes publicKey) {
  auto digest = walletTransferMessageHash(req);
  traffic::mldsaVerifyItem item{Bytes(digest.begin(), digest.end()), std::move(signature),
                                std::move(publicKey)};
  auto results = traffic::verifyMLDSA65Batch(app, ctx, std::span(&item, 1));
  // No result at all means lattix reached no decision and gives 503. A result list of the wrong
  // length counts as a signature that does not hold.
  if (!results) return verifierFailed();
  if (results->size() != 1 || !(*results)[0]) return signatureInvalid();
  return std::nullopt;
}

// The wallet signs exactly these bytes, so a change of order, spelling or separator makes its
// signatures fail. Sender A, receiver B, amount 1.5, microtimestamp 1700000000000000 and memo hi
// give
// "QORv3|op=transfer|sender=A|receiver=B|amount=1.5|microtimestamputc=1700000000000000|memo=hi".
std::string walletTransferSigningText(const walletTransferRequest& req) {
  std::string text = "QORv3|op=transfer|sender=" + req.FromWalletID + "|receiver=" + req.ToWalletID +
                     "|amount=" + req.AmountDecimal +
                     "|microtimestamputc=" + std::to_string(req.Microtimestamp) + "|memo=" + req.Memo;
  // Left out entirely when there is no delegate, so the text the owner signs ends with the memo
  // and has no empty trailing field.
  if (!req.DelegatePubkey.empty()) text += "|delegate_pubkey=" + req.DelegatePubkey;
  return text;
}

platform::crypto::Digest256 walletTransferMessageHash(const walletTransferRequest& req) {
  return platform::crypto::sha3_256(walletTransferSigningText(req));
}

std::optional<walletLedgerErrorPayload> walletTransferClientPreflight(const walletTransferRequest& req,
                                                                      int64_t nowMicro) {
  if (req.Signature.empty()) {
    return walletLedgerRefusal(403, "WALLET_SIGNATURE_REQUIRED", "wallet transfer signature is required");
  }
  // Tested before the window so that zero and negative values give 400 where a stale one gives
  // 403. Both use the same code, which is why the route also looks at the sign.
  if (req.Microtimestamp <= 0) {
    return walletLedgerRefusal(400, "WALLET_TRANSFER_TIMESTAMP_INVALID",
                               "microtimestamputc must be a positive integer");
  }
  // With nowMicro 20'000'000, values from 15'000'000 to 25'000'000 pass, ends included, and
  // 14'999'999 is refused.
  if (req.Microtimestamp < nowMicro - kWalletTransferTimestampWindowMicro ||
      req.Microtimestamp > nowMicro + kWalletTransferTimestampWindowMicro) {
    return walletLedgerRefusal(403, "WALLET_TRANSFER_TIMESTAMP_INVALID",
                               "signature expired: microtimestamputc must be within +/-5 seconds");
  }
  return std::nullopt;
}

namespace {

// The answer to a check of the sender's own key that did not hold.
std::optional<walletLedgerErrorPayload> ownerSignatureRefusal(const wallets::walletSignatureOutcome& o) {
  switch (o.Check) {
    case wallets::walletSignatureCheck::Valid:
      return std::nullopt;
    case wallets::walletSignatureCheck::LookupFailed:
      return walletLedgerRefusal(503, "WALLET_BALANCE_UNAVAILABLE", "wallet signing record lookup failed");
    case wallets::walletSignatureCheck::KeyMissing:
      return signatureInvalid("sender is not registered in PQ runtime");
    case wallets::walletSignatureCheck::KeyInvalid:
      return signatureInvalid("sender public key is invalid");
    case wallets::walletSignatureCheck::VerifierFailed:
      return verifierFailed();
    // A signature that cannot be decoded gets the same answer as one that does not match.
    case wallets::walletSignatureCheck::SignatureUndecodable:
    case wallets::walletSignatureCheck::SignatureInvalid:
      break;
  }
  return signatureInvalid();
}

}  // namespace

walletTransferSignatureCheck::walletTransferSignatureCheck(frame::App& app, const platform::Context& ctx,
                                                           const platform::crypto::Digest256& digest,
                                                           wallets::walletSignatureInputs inputs,
                                                           bool ownThread)
    : app_(app), ctx_(ctx), digest_(digest), inputs_(std::move(inputs)) {
  if (!ownThread) {
    verify();
    return;
  }
  try {
    // Started in the constructor's body, when all members are initialised, because verify() reads
    // inputs_ and writes outcome_. If the thread cannot be created, thread_ stays unjoinable and
    // verdict() has nothing to wait for.
    thread_ = std::jthread([this] { verify(); });
  } catch (const std::system_error&) {
    verify();  // no thread to be had: verify here, as before
  }
}

// Moves inputs_ away, so it may run only once per object; the constructor takes exactly one path
// that calls it.
void walletTransferSignatureCheck::verify() {
  outcome_ = wallets::verifyWalletKeySignatureInputs(app_, ctx_, digest_, std::move(inputs_));
}

const std::optional<walletLedgerErrorPayload>& walletTransferSignatureCheck::verdict() {
  if (!decided_) {
    // The join is what makes outcome_ readable here without a lock. decided_ is a plain bool, so
    // the first call must not be made from two threads at once.
    if (thread_.joinable()) thread_.join();
    verdict_ = ownerSignatureRefusal(outcome_);
    decided_ = true;
  }
  return verdict_;
}

namespace {

// What the checks before lattix leave: the metadata, and for a transfer signed
// by the sender's own key what lattix is to verify.
struct signatureBeforeLattix {
  WalletLedgerTransferMetadata Metadata;
  // Empty when a delegate signed, since that signature has already been verified by the time this
  // struct is returned.
  std::optional<std::pair<platform::crypto::Digest256, wallets::walletSignatureInputs>> Owner;
};

// Checks that need only the request and this node's own state come first, so a request without a
// signature or with a stale timestamp costs no key or rule lookup.
std::expected<signatureBeforeLattix, walletLedgerErrorPayload> checkBeforeLattix(frame::App& app,
                                                                                const platform::Context& ctx,
                                                                                const walletTransferRequest& req,
                                                                                int64_t nowMicro) {
  if (auto refused = walletTransferClientPreflight(req, nowMicro))
    return std::unexpected(std::move(*refused));
  if (!app.hotPool()) return std::unexpected(backendUnavailable());
  if (!signatureVerifierReady(app)) {
    return std::unexpected(walletLedgerRefusal(503, "WALLET_SIGNATURE_VERIFIER_UNAVAILABLE",
                                               "wallet signature verifier is not configured"));
  }
  if (!req.DelegatePubkey.empty()) {
    auto m = publicWalletTransferDSRMetadata(app, ctx, req);
    if (!m) return std::unexpected(std::move(m.error()));
    return signatureBeforeLattix{std::move(*m), std::nullopt};
  }

  const auto messageHash = walletTransferMessageHash(req);
  auto inputs = wallets::walletKeySignatureInputs(app, ctx, req.FromWalletID, req.Signature);
  if (auto refused = ownerSignatureRefusal(inputs.Outcome)) return std::unexpected(std::move(*refused));
  signatureBeforeLattix out;
  // The signature is copied into the metadata here because the next line moves inputs, which
  // lattix still needs, into Owner.
  out.Metadata = signedMetadata(req, inputs.Outcome.Signature, messageHash);
  out.Owner.emplace(messageHash, std::move(inputs));
  return out;
}

}  // namespace

std::expected<walletTransferSignatureStart, walletLedgerErrorPayload> startPublicWalletTransferSignatureCheck(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& req, int64_t nowMicro,
    bool ownThread) {
  auto checked = checkBeforeLattix(app, ctx, req, nowMicro);
  if (!checked) return std::unexpected(std::move(checked.error()));
  walletTransferSignatureStart out;
  out.Metadata = std::move(checked->Metadata);
  // Without Owner, Pending stays null and the metadata is already fully checked. Callers must
  // therefore test Pending before asking for its verdict; with Owner set, the metadata proves
  // nothing until that verdict comes back empty.
  if (checked->Owner)
    out.Pending = std::make_unique<walletTransferSignatureCheck>(app, ctx, checked->Owner->first,
                                                                 std::move(checked->Owner->second), ownThread);
  return out;
}

walletTransferBatchSignatureCheck::walletTransferBatchSignatureCheck(frame::App& app,
                                                                     const platform::Context& ctx)
    : app_(app), ctx_(ctx) {}

std::expected<WalletLedgerTransferMetadata, walletLedgerErrorPayload> walletTransferBatchSignatureCheck::add(
    const walletTransferRequest& req, int64_t nowMicro) {
  auto checked = checkBeforeLattix(app_, ctx_, req, nowMicro);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The thread walks pending_ once start() has run, and growing the vector then would pull it from
  // under the loop. Every add() has to come before start() and before verdict().
  if (checked->Owner) pending_.push_back(std::move(*checked->Owner));
  return std::move(checked->Metadata);
}

void walletTransferBatchSignatureCheck::start() {
  if (started_) return;
  // Set before anything is verified, so verdict() does not verify a second time after an inline
  // fallback, and a repeated start() does nothing. With no pending items no thread is made and the
  // verdict is empty.
  started_ = true;
  if (pending_.empty()) return;
  try {
    thread_ = std::jthread([this] { verify(); });
  } catch (const std::system_error&) {
    verify();  // no thread to be had: verify here, as before
  }
}

void walletTransferBatchSignatureCheck::verify() {
  // One after another, as the items were checked before: the first that does
  // not hold is the answer and the rest are not asked.
  for (auto& [digest, inputs] : pending_) {
    // The inputs are moved out of pending_ here, so this loop can run only once. If the second of
    // three items fails, verdict_ holds its refusal and the third item's inputs stay unused.
    auto outcome = wallets::verifyWalletKeySignatureInputs(app_, ctx_, digest, std::move(inputs));
    if (auto refused = ownerSignatureRefusal(outcome)) {
      verdict_ = std::move(refused);
      return;
    }
  }
}

const std::optional<walletLedgerErrorPayload>& walletTransferBatchSignatureCheck::verdict() {
  if (!decided_) {
    // Three cases meet here: never started, so verify now; running on the thread, so join it
    // before verdict_ is read; or already done inline, so there is nothing to wait for. Setting
    // started_ turns a later start() into a no-op.
    if (!started_) {
      started_ = true;
      verify();
    } else if (thread_.joinable()) {
      thread_.join();
    }
    decided_ = true;
  }
  return verdict_;
}

// Passes no signature bytes, yet TxHash equals that of the checked transfer, because the hash is
// built from the signature text in the request. That lets a resend be matched to its first run
// before any verification.
WalletLedgerTransferMetadata walletTransferSignedIdentity(const walletTransferRequest& req) {
  return signedMetadata(req, {}, walletTransferMessageHash(req));
}

std::expected<WalletLedgerTransferMetadata, walletLedgerErrorPayload> publicWalletTransferMetadata(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& req, int64_t nowMicro) {
  // With ownThread false the verification is finished when this returns. The refusal is then
  // copied, since verdict() returns a reference into an object that `started` owns.
  auto started = startPublicWalletTransferSignatureCheck(app, ctx, req, nowMicro, false);
  if (!started) return std::unexpected(std::move(started.error()));
  if (started->Pending) {
    if (const auto& refused = started->Pending->verdict()) return std::unexpected(*refused);
  }
  return std::move(started->Metadata);
}

// Picks one rule and holds the transfer to it. Each optional argument switches on its own check,
// so a caller that passes neither learns only that an active transfer rule exists, and which one.
std::expected<int64_t, walletLedgerErrorPayload> checkWalletTransferDSRRule(
    frame::App& app, const platform::Context& ctx, std::string_view walletID, std::string_view delegateKey,
    std::optional<std::string_view> receiver, std::optional<std::string_view> amountUnits) {
  auto* pool = app.hotPool();
  if (!pool) return std::unexpected(backendUnavailable());
  auto lookupFailed = [] {
    return walletLedgerRefusal(503, "WALLET_BALANCE_UNAVAILABLE", "DSR transfer rule lookup failed");
  };
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(lookupFailed());
  // Only the newest rule counts, with the higher id winning a tie on created. If it excludes the
  // receiver, the transfer is refused even when an older active rule would have allowed it. Limits
  // that are NULL arrive as empty text.
  auto rows =
      conn->query(ctx,
                  "SELECT id, transfer_scope, COALESCE(allowed_wallets, ''),"
                  " COALESCE(tx_per_hour_limit::text, ''), COALESCE(amount_per_hour_limit::text, ''),"
                  " COALESCE(single_tx_limit::text, ''), COALESCE(daily_limit::text, '')"
                  " FROM delegated_spend_rules WHERE wallet_id = $1 AND delegate_pubkey = $2"
                  " AND status = 'active' AND can_transfer <> 0 ORDER BY created DESC, id DESC LIMIT 1",
                  {std::string(walletID), std::string(delegateKey)});
  if (!rows) return std::unexpected(lookupFailed());
  if (rows->empty()) {
    return std::unexpected(
        walletLedgerRefusal(403, "DSR_TRANSFER_NOT_ALLOWED", "active DSR transfer rule not found"));
  }
  auto row = (*rows)[0];
  auto ruleID = row.get<int64_t>(0);
  if (!ruleID) return std::unexpected(lookupFailed());
  // Given back before the limit check, so this connection is not held while the limits are looked
  // up.
  conn->release();

  if (receiver && !walletTransferDSRScopeAllows(row.text(1), row.text(2), *receiver)) {
    return std::unexpected(walletLedgerRefusal(403, "DSR_TRANSFER_SCOPE_DENIED",
                                               "DSR transfer scope does not allow receiver wallet"));
  }
  // Without an amount the limits are not consulted at all, and the rule id alone is the answer.
  if (!amountUnits) return *ruleID;
  auto amount = frame::parseBigInt(*amountUnits);
  if (!amount)
    return std::unexpected(
        walletLedgerRefusal(400, "WALLET_TRANSFER_AMOUNT_INVALID", "amount_units is invalid"));
  auto limits = nonces::checkWalletNonceDSRLimits(app, ctx, "transfer", *ruleID, *amount, row.text(3),
                                                  row.text(4), row.text(5), row.text(6));
  if (!limits.Refusal.empty())
    return std::unexpected(walletLedgerRefusal(403, "DSR_TRANSFER_LIMIT_EXCEEDED", limits.Refusal));
  // A limit that could not be looked up refuses the transfer just as an exceeded one does, under a
  // code of its own.
  if (!limits.ErrorCode.empty()) {
    return std::unexpected(walletLedgerRefusal(403, "DSR_TRANSFER_LIMIT_LOOKUP_FAILED", limits.ErrorCode));
  }
  return *ruleID;
}

// Both values are decoded before the database is asked, and the rule is checked before the
// signature. A delegate without a fitting rule thus gets the rule's refusal and lattix is not
// asked.
std::expected<WalletLedgerTransferMetadata, walletLedgerErrorPayload> publicWalletTransferDSRMetadata(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& req) {
  if (!app.hotPool()) return std::unexpected(backendUnavailable());
  auto delegateKey = traffic::decodeMLDSATransport(req.DelegatePubkey);
  if (!delegateKey) return std::unexpected(signatureInvalid("delegate_pubkey is invalid"));
  auto signature = traffic::decodeMLDSATransport(req.Signature);
  if (!signature) return std::unexpected(signatureInvalid());
  auto ruleID = checkWalletTransferDSRRule(app, ctx, req.FromWalletID, req.DelegatePubkey, req.ToWalletID,
                                           req.AmountUnits);
  if (!ruleID) return std::unexpected(std::move(ruleID.error()));
  // The signature is passed as a copy because the metadata below still needs it; the key is not
  // used again and is moved.
  if (auto refused = verifyWalletTransferSignature(app, ctx, req, *signature, std::move(*delegateKey))) {
    return std::unexpected(std::move(*refused));
  }
  WalletLedgerTransferMetadata m = signedMetadata(req, std::move(*signature), walletTransferMessageHash(req));
  m.DSRRuleID = *ruleID;
  m.DelegatePubkey = req.DelegatePubkey;
  return m;
}

bool walletTransferDSRScopeAllows(std::string_view scope, std::string_view allowedWallets,
                                  std::string_view receiver) {
  // Case and outer spaces do not matter, so " Any " admits every receiver just as "any" does.
  std::string s = frame::asciiLower(frame::trimSpace(scope));
  if (s.empty() || s == "any" || s == "relay_only") return true;
  // A restricted scope with no list admits nobody, and so does a list that does not parse or is
  // not an array.
  if (frame::trimSpace(allowedWallets).empty()) return false;
  auto list = platform::json::parse(allowedWallets);
  if (!list || !list->is_array()) return false;
  // One entry that is not a string voids the whole list: ["w1", 7] refuses receiver w1 although it
  // is listed.
  for (const auto& item : list->as_array()) {
    if (!item.is_string()) return false;
  }
  for (const auto& item : list->as_array()) {
    // Only the entry is trimmed and the comparison is case-sensitive: " w1 " in the list matches
    // receiver "w1" but not "W1".
    if (frame::trimSpace(item.as_string()) == receiver) return true;
  }
  return false;
}

WalletLedgerTransferMetadata certifiedWalletTransferMetadataFromPayload(const Json& payload, Bytes txHash,
                                                                        Bytes signature,
                                                                        const walletTransferRequest& req) {
  WalletLedgerTransferMetadata m;
  m.MemoSet = true;
  m.TxHash = std::move(txHash);
  m.Signature = std::move(signature);
  // The creation time, rule id, delegate key and hold id come from the peer's payload, while the
  // memo comes from the parsed request. For a transfer signed here, signedMetadata takes the
  // creation time from the request's microtimestamp instead.
  m.CreatedAtMicro = frame::relayInt(frame::member(payload, "created_at_micro"));
  m.Memo = req.Memo;
  m.DSRRuleID = frame::relayInt(frame::member(payload, "dsr_rule_id"));
  m.DelegatePubkey = frame::relayString(frame::member(payload, "delegate_pubkey"));
  m.BalanceHoldID =
      std::string(frame::trimSpace(frame::relayString(frame::member(payload, "balance_hold_id"))));
  return m;
}

}  // namespace meshd::ledger
