// One transaction in full: where it came from and whether its stored
// signature can be proved. Only the main row read can fail the detail; every
// other part degrades to an empty list, a null or a status with a reason.
#include <array>
#include <string>

#include "meshd/explorer/reads/db_read.h"
#include "meshd/explorer/reads/reads.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/nonces/fee_leg_text.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/signing_records.h"
#include "platform/crypto/digest.h"

namespace meshd::explorer {

namespace {

namespace db = platform::db;

// The candidate operation words, in the order they are tried.
constexpr std::array<std::string_view, 7> kCandidateOperations = {
    "nonce_read",  "nonce_read_batch", "nonce_append",   "nonce_append_batch",
    "nonce_write", "storage_write",    "wallet_transfer"};

// The word of the ledger's own transfer signing text, tried after the
// generic candidates: the text a wallet signs for a public transfer.
constexpr std::string_view kLedgerTransferOperation = "transfer";

// Stored signatures up to this size are fee digests, not client signatures.
constexpr size_t kDigestSignatureMaxBytes = 128;

// Trims the text and accepts only a whole number above zero. "0", a negative value and text that
// does not parse all give nullopt, so callers have one case to handle: verification reports a
// reason, and the payload list stays empty.
std::optional<int64_t> positiveMicros(std::string_view createdAt) {
  auto v = frame::parseDecimalInt64(frame::trimSpace(createdAt));
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

// Surrounding whitespace is tolerated, and text that is not hex becomes nullopt. A value alone
// does not promise that there are bytes in it, so callers still test for emptiness or size.
std::optional<platform::crypto::Bytes> decodeSignatureHex(std::string_view hex) {
  auto bytes = platform::crypto::hexDecode(frame::trimSpace(hex));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The main row as text, filled once in explorerTransactionDetail and then shared by the helpers.
// Hash and Signature are lowercase hex, Units is the amount before decimal formatting, CreatedAt
// is parsed as microseconds, and Memo is already trimmed.
struct detailTx {
  std::string Hash, Sender, Receiver, Units, Signature, CreatedAt, Memo;
};

// Operation is a view, not a copy. That holds because it points into the constants above, which
// live as long as the program; a word built at run time would dangle here.
struct candidateMessage {
  std::string_view Operation;
  std::string Message;
};

// The texts the sender may have signed for this row, in the order they are
// tried: the generic wallet-nonce forms, then the ledger's transfer text.
std::vector<candidateMessage> candidateMessages(const detailTx& tx, int64_t micros) {
  // All candidates share this one decimal text. A signature covers exact bytes, so a different
  // rendering of the same amount would change each digest and no candidate would match.
  const std::string amount = frame::formatUnitsToDecimal9(tx.Units);
  std::vector<candidateMessage> out;
  // Seven generic words plus the ledger transfer make eight entries.
  out.reserve(kCandidateOperations.size() + 1);
  for (std::string_view op : kCandidateOperations)
    out.push_back(
        {op, nonces::walletNonceReadMessageText(op, tx.Sender, tx.Receiver, amount, micros, tx.Memo, "")});
  ledger::walletTransferRequest transfer;
  transfer.FromWalletID = tx.Sender;
  transfer.ToWalletID = tx.Receiver;
  transfer.AmountDecimal = amount;
  transfer.Microtimestamp = micros;
  transfer.Memo = tx.Memo;
  // Appended last so that its index follows the generic forms. Verification maps a result index
  // back to this vector to name the operation.
  out.push_back({kLedgerTransferOperation, ledger::walletTransferSigningText(transfer)});
  return out;
}

// Handles a stored signature short enough to be a fee digest. It finds the newest settlement that
// names this hash as its server or relay leg, then compares that leg's stored digest with the
// signature bytes. No key is involved: "source_verified" means the two digests are equal, not that
// a wallet signed anything, and client_signature stays false on every path.
Json explorerTransactionDigestProofVerification(frame::App& app, const platform::Context& ctx,
                                                std::string_view txHash, const platform::crypto::Bytes& sig) {
  // The starting values are already the answer for a missing table or no matching row, so those
  // paths return the object untouched. Later steps overwrite status and reason.
  Json out = Json::obj({{"status", "source_not_found"},
                        {"mode", "wallet_fee_tx_digest"},
                        {"proof_type", "digest_not_client_signature"},
                        {"client_signature", false},
                        {"signature_verifier_needed", false},
                        {"reason", "source_not_found_for_digest"}});
  if (!frame::explorerTableExists(app, ctx, "relay_read_settlements")) return out;
  // A row can match on the relay hash while server_tx_hash is NULL. The comparison then yields
  // NULL, which COALESCE turns into false, so the row is read as the relay leg.
  auto rows = explorerQuery(app, ctx,
                            "SELECT COALESCE(server_tx_hash = decode($1, 'hex'), false), nonce_id,"
                            " COALESCE(LOWER(encode(sign_hash, 'hex')), ''),"
                            " COALESCE(LOWER(encode(sign_relay_hash, 'hex')), '')"
                            " FROM relay_read_settlements"
                            " WHERE server_tx_hash = decode($1, 'hex') OR relay_tx_hash = decode($1, 'hex')"
                            " ORDER BY id DESC LIMIT 1",
                            {std::string(txHash)});
  // A failed query proves nothing about the digest, so it is reported as "unavailable" and kept
  // apart from both a missing source and a mismatch.
  if (!rows) {
    out.set("status", "unavailable");
    out.set("reason", "source_lookup_failed");
    out.set("error", rows.error().message());
    return out;
  }
  if (rows->empty()) return out;
  auto r = (*rows)[0];
  // Both spellings of a true boolean in text form are accepted. If the hash equals both legs, the
  // server leg wins.
  const bool server = r.text(0) == "t" || r.text(0) == "true";
  const std::string stored(server ? r.text(2) : r.text(3));
  // A NULL digest arrives as an empty string and must never count as a match. The comparison is on
  // hex text, so both sides need the same letter case; a 32-byte signature is compared as 64
  // characters.
  const bool matched = !stored.empty() && stored == platform::crypto::hexEncode(sig);
  out.set("source", "relay_read_settlements");
  out.set("fee_role", server ? "server_fee" : "relay_fee");
  out.set("nonce_id", std::string(r.text(1)));
  out.set("status", matched ? "source_verified" : "not_verified");
  out.set("reason", matched ? "source_digest_matched" : "source_digest_mismatch");
  return out;
}

// Tries to prove the stored signature against texts rebuilt from the row, because the signed text
// itself is not part of it. The checks run in order: decode the signature, divert digests, load
// the sender's key, parse the timestamp, then verify. The first one that fails sets the reason, so
// a reason also tells that the earlier steps passed.
Json explorerTransactionSignatureVerification(frame::App& app, const platform::Context& ctx, const detailTx& tx) {
  Json out = Json::obj({{"status", "not_verified"}, {"mode", "best_effort_wallet_nonce_candidates"}});
  auto sig = decodeSignatureHex(tx.Signature);
  if (!sig || sig->empty()) {
    out.set("reason", "signature_hex_invalid");
    return out;
  }
  // The limit is inclusive: 128 bytes goes to the digest comparison, 129 bytes continues to the
  // key lookup. This must come before the lookup, since a fee digest needs no sender key.
  if (sig->size() <= kDigestSignatureMaxBytes)
    return explorerTransactionDigestProofVerification(app, ctx, tx.Hash, *sig);
  auto records = wallets::fetchWalletSigningRecords(app, ctx, {tx.Sender});
  if (!records) {
    out.set("reason", "sender_key_lookup_failed");
    return out;
  }
  wallets::walletSigningRecord record;
  // A sender without a record leaves the default-constructed one in place, so a missing record and
  // an unusable key are judged by the same test below.
  if (auto it = records->find(tx.Sender); it != records->end()) record = it->second;
  auto key = record.decodedKey();
  if (!key || !record.usable()) {
    out.set("reason", "sender_sign_key_unavailable");
    return out;
  }
  // The timestamp is part of each candidate text, so without a valid one there is nothing to
  // verify against.
  auto micros = positiveMicros(tx.CreatedAt);
  if (!micros) {
    out.set("reason", "created_at_micro_invalid");
    return out;
  }
  const std::vector<candidateMessage> candidates = candidateMessages(tx, *micros);
  std::vector<traffic::mldsaVerifyItem> items;
  items.reserve(candidates.size());
  for (const auto& c : candidates) {
    // The signature is checked over the 32-byte SHA3-256 digest of the text, not over the text
    // itself. Items are pushed in candidate order, which the result loop relies on.
    const auto digest = platform::crypto::sha3_256(c.Message);
    items.push_back({traffic::Bytes(digest.begin(), digest.end()), *sig, *key});
  }
  auto results = traffic::verifyMLDSA65Batch(app, ctx, items);
  // An error here means that the check could not be run, so the status changes from "not_verified"
  // to "unavailable".
  if (!results) {
    out.set("status", "unavailable");
    out.set("reason", results.error().message());
    return out;
  }
  // Results pair with candidates by position, and the double bound keeps the index valid should
  // the sizes differ. The first success wins: index 0 reports "nonce_read", index 7 the ledger's
  // "transfer". The returned object is built afresh, so it carries no reason.
  for (size_t i = 0; i < results->size() && i < candidates.size(); ++i) {
    if (!(*results)[i]) continue;
    return Json::obj({{"status", "verified"},
                      {"mode", "best_effort_wallet_nonce_candidates"},
                      {"operation", std::string(candidates[i].Operation)},
                      {"public_key_algorithm", record.Algorithm},
                      {"crypto_profile", record.CryptoProfile}});
  }
  // None of the rebuilt texts fits the signature. That does not rule out a signature over some
  // other text.
  out.set("reason", "no_candidate_message_matched");
  return out;
}

// Lists the texts and hashes from the same builder that verification uses, so a reader can repeat
// the check by hand. The two must keep sharing candidateMessages, or the page would show payloads
// other than those tried. An unusable timestamp gives an empty list.
Json explorerTransactionSignedPayloadCandidates(const detailTx& tx) {
  Json out = Json::array();
  auto micros = positiveMicros(tx.CreatedAt);
  if (!micros) return out;
  for (const auto& c : candidateMessages(tx, *micros)) {
    out.push_back(Json::obj({{"operation", std::string(c.Operation)},
                             {"message", c.Message},
                             {"message_hash", platform::crypto::sha3_256Hex(c.Message)}}));
  }
  return out;
}

// Uses the same limit as verification, so a signature sent to the digest comparison never gets a
// list of signed payloads. Text that does not decode counts as not a client signature.
bool explorerTransactionSignatureLooksClient(std::string_view hex) {
  auto sig = decodeSignatureHex(hex);
  return sig && sig->size() > kDigestSignatureMaxBytes;
}

// Appends up to ten settlements that name the hash on either leg, newest id first. A missing table
// or failed query leaves the array as it was, so the other origin sources still contribute.
void explorerReadSettlementOrigins(frame::App& app, const platform::Context& ctx, std::string_view hash,
                                   Json& out) {
  if (!frame::explorerTableExists(app, ctx, "relay_read_settlements")) return;
  // This node's table keeps no total or status column: the total is the two
  // legs, and a row is "materialized" once its fee legs were written.
  auto rows = explorerQuery(
      app, ctx,
      "SELECT COALESCE(server_tx_hash = decode($1, 'hex'), false), id, nonce_id, COALESCE(scope, ''), wallet_id,"
      " server_wallet_id, relay_wallet_id, server_amount_units::text, relay_amount_units::text,"
      " (server_amount_units + relay_amount_units)::text, blocks_count,"
      " CASE WHEN materialized_at IS NULL THEN 'pending' ELSE 'materialized' END,"
      " COALESCE(materialized_at::text, ''), created_micro::text FROM relay_read_settlements"
      " WHERE server_tx_hash = decode($1, 'hex') OR relay_tx_hash = decode($1, 'hex')"
      " ORDER BY id DESC LIMIT 10",
      {std::string(hash)});
  if (!rows) return;
  for (auto r : *rows) {
    // Columns are read by position, so a change to the SELECT list must be carried through to
    // these indexes. A row whose id or block count cannot be read is skipped without dropping the
    // rest.
    auto id = r.get<int64_t>(1);
    auto blocks = r.get<int32_t>(10);
    if (!id || !blocks) continue;
    const bool server = r.text(0) == "t" || r.text(0) == "true";
    out.push_back(Json::obj({{"source", "relay_read_settlements"},
                             {"fee_role", server ? "server_fee" : "relay_fee"},
                             {"settlement_id", *id},
                             {"nonce_id", std::string(r.text(2))},
                             {"scope", std::string(r.text(3))},
                             {"wallet_id", std::string(r.text(4))},
                             {"server_wallet_id", std::string(r.text(5))},
                             {"relay_wallet_id", std::string(r.text(6))},
                             {"server_amount_units", std::string(r.text(7))},
                             {"relay_amount_units", std::string(r.text(8))},
                             {"total_amount_units", std::string(r.text(9))},
                             {"blocks_count", static_cast<int64_t>(*blocks)},
                             {"status", std::string(r.text(11))},
                             {"materialized_at", explorerPublicDBTime(r.text(12))},
                             {"created_at", explorerFormatMicroTimestamp(r.text(13))}}));
  }
}

// Appends the delegated spends recorded under exactly this hash, up to ten, newest first. As with
// settlements, failure adds nothing.
void explorerDSRUsageOrigins(frame::App& app, const platform::Context& ctx, std::string_view hash, Json& out) {
  if (!frame::explorerTableExists(app, ctx, "delegated_spend_usage")) return;
  // The table name in ORDER BY matters: a bare created_at would refer to the text output column of
  // that name, and as text "9" sorts after "10". The qualified name sorts on the stored value.
  auto rows = explorerQuery(app, ctx,
                            "SELECT id, dsr_id, wallet_id, operation_type, COALESCE(amount::text, ''),"
                            " COALESCE(billing_nonce_id, ''), created_at::text FROM delegated_spend_usage"
                            " WHERE tx_hash = decode($1, 'hex')"
                            " ORDER BY delegated_spend_usage.created_at DESC LIMIT 10",
                            {std::string(hash)});
  if (!rows) return;
  for (auto r : *rows) {
    auto id = r.get<int64_t>(0);
    auto dsr = r.get<int64_t>(1);
    if (!id || !dsr) continue;
    out.push_back(Json::obj({{"source", "delegated_spend_usage"},
                             {"id", *id},
                             {"dsr_id", *dsr},
                             {"wallet_id", std::string(r.text(2))},
                             {"operation_type", std::string(r.text(3))},
                             {"amount_units", std::string(r.text(4))},
                             {"nonce_id", std::string(r.text(5))},
                             {"created_at", explorerFormatMicroTimestamp(r.text(6))}}));
  }
}

// Finds billing rows by resemblance, since this query has no transaction hash to go by. The sender
// must be the billed wallet, the receiver must be the server or relay wallet, and that same leg
// must carry the transaction's amount. Several similar charges can therefore match, which is why
// up to five are listed.
void explorerBlockBillingOrigins(frame::App& app, const platform::Context& ctx, const detailTx& tx, Json& out) {
  if (!frame::explorerTableExists(app, ctx, "block_nonce_billing")) return;
  // Zero stands for an unknown time and switches off the time condition in the query, so an
  // unreadable timestamp widens the match instead of ending it.
  const int64_t micros = frame::parseDecimalInt64(frame::trimSpace(tx.CreatedAt)).value_or(0);
  // The window is five seconds either way, limits included: a transaction at 1000000000 matches
  // billing times from 995000000 to 1005000000. Rows without a positive time of their own pass
  // regardless. Subtracting as numeric avoids bigint overflow. The amount is passed in decimal
  // form because that is what the leg columns are compared with.
  auto rows = explorerQuery(
      app, ctx,
      "SELECT nonce_id, block_id, op, wallet_id, server_wallet_id, relay_wallet_id, server_amount::text,"
      " relay_amount::text, blocks_count, COALESCE(memo, ''), COALESCE(billed_at::text, ''),"
      " COALESCE(created_at::text, '') FROM block_nonce_billing"
      " WHERE wallet_id = $1 AND ((server_wallet_id = $2 AND server_amount = $3::numeric)"
      " OR (relay_wallet_id = $2 AND relay_amount = $3::numeric))"
      " AND ($4::bigint <= 0 OR COALESCE(microtimestamputc, 0) <= 0"
      " OR ABS(COALESCE(microtimestamputc, 0)::numeric - $4::numeric) <= 5000000)"
      " ORDER BY created_at DESC LIMIT 5",
      {tx.Sender, tx.Receiver, frame::formatUnitsToDecimal9(tx.Units), micros});
  if (!rows) return;
  for (auto r : *rows) {
    auto blocks = r.get<int32_t>(8);
    if (!blocks) continue;
    // A memo of only whitespace is shown as null, not as an empty string.
    const std::string memo(frame::trimSpace(r.text(9)));
    out.push_back(Json::obj({{"source", "block_nonce_billing"},
                             {"fee_role", tx.Receiver == r.text(4) ? "server_fee" : "relay_fee"},
                             {"nonce_id", std::string(r.text(0))},
                             {"block_id", std::string(r.text(1))},
                             {"operation_type", std::string(r.text(2))},
                             {"wallet_id", std::string(r.text(3))},
                             {"server_wallet_id", std::string(r.text(4))},
                             {"relay_wallet_id", std::string(r.text(5))},
                             {"server_amount", std::string(r.text(6))},
                             {"relay_amount", std::string(r.text(7))},
                             {"blocks_count", static_cast<int64_t>(*blocks)},
                             {"memo", memo.empty() ? Json() : Json(memo)},
                             {"billed_at", explorerPublicDBTime(r.text(10))},
                             {"created_at", explorerPublicDBTime(r.text(11))}}));
  }
}

// Reads the same table as explorerDSRUsageOrigins but for the separate "dsr" section: up to 50
// rows instead of ten, with the delegate's public key, and with null for a blank billing nonce.
Json explorerTransactionDSRLinks(frame::App& app, const platform::Context& ctx, std::string_view hash) {
  Json out = Json::array();
  if (!frame::explorerTableExists(app, ctx, "delegated_spend_usage")) return out;
  auto rows = explorerQuery(app, ctx,
                            "SELECT id, dsr_id, wallet_id, delegate_pubkey, operation_type,"
                            " COALESCE(amount::text, ''), COALESCE(billing_nonce_id, ''), created_at::text"
                            " FROM delegated_spend_usage WHERE tx_hash = decode($1, 'hex')"
                            " ORDER BY delegated_spend_usage.created_at DESC LIMIT 50",
                            {std::string(hash)});
  if (!rows) return out;
  for (auto r : *rows) {
    auto id = r.get<int64_t>(0);
    auto dsr = r.get<int64_t>(1);
    if (!id || !dsr) continue;
    const std::string nonce(frame::trimSpace(r.text(6)));
    out.push_back(Json::obj({{"id", *id},
                             {"dsr_id", *dsr},
                             {"wallet_id", std::string(r.text(2))},
                             {"delegate_pubkey", std::string(r.text(3))},
                             {"operation_type", std::string(r.text(4))},
                             {"amount", explorerNullableUnits(r.text(5))},
                             {"billing_nonce_id", nonce.empty() ? Json() : Json(nonce)},
                             {"created_at", explorerFormatMicroTimestamp(r.text(7))}}));
  }
  return out;
}

// Gathers three independent parts. The payments and the creation fee each have their own table
// check and query, so one failing leaves the other intact, and the memo's id needs neither table.
Json explorerTransactionZKLinks(frame::App& app, const platform::Context& ctx, std::string_view hash,
                                std::string_view memo) {
  Json payments = Json::array();
  if (frame::explorerTableExists(app, ctx, "zk_payments")) {
    // There is no LIMIT, so all payments tied to this hash are listed.
    auto rows = explorerQuery(app, ctx,
                              "SELECT zk_id, amount::text, created_at::text FROM zk_payments"
                              " WHERE tx_hash = decode($1, 'hex') ORDER BY zk_payments.created_at DESC",
                              {std::string(hash)});
    if (rows)
      for (auto r : *rows) {
        // A payment without an id or an amount is left out; the others are kept.
        if (r.is_null(0) || r.is_null(1)) continue;
        payments.push_back(Json::obj({{"zk_id", std::string(r.text(0))},
                                      {"amount", frame::formatDecimal9(r.text(1))},
                                      {"created_at", explorerPublicDBTime(r.text(2))}}));
      }
  }
  // Stays null when the table is missing, the query fails, no row matches or the public key is
  // NULL.
  Json creationFee;
  if (frame::explorerTableExists(app, ctx, "zk_coupon_creation_fees")) {
    auto rows = explorerQuery(app, ctx,
                              "SELECT public_key, created_at::text FROM zk_coupon_creation_fees"
                              " WHERE tx_hash = decode($1, 'hex') LIMIT 1",
                              {std::string(hash)});
    // The order of these tests matters: the result must be valid before it is asked for rows, and
    // must have a row before the first is read.
    if (rows && !rows->empty() && !(*rows)[0].is_null(0))
      creationFee = Json::obj({{"public_key", std::string((*rows)[0].text(0))},
                               {"created_at", explorerPublicDBTime((*rows)[0].text(1))}});
  }
  return Json::obj(
      {{"creation_fee", std::move(creationFee)}, {"memo_zk_id", explorerMemoZKID(memo)}, {"payments", payments}});
}

}  // namespace

// Has three outcomes: an error if the main query fails, an empty optional if the table or the row
// does not exist, and otherwise the full detail. The row is read first because the sections after
// it depend on its sender, receiver, amount, time or memo.
platform::Result<std::optional<Json>> explorerTransactionDetail(frame::App& app, const platform::Context& ctx,
                                                                std::string_view txHash) {
  if (!frame::explorerTableExists(app, ctx, "ttx")) return std::optional<Json>();
  // PostgreSQL's decode raises an error on text that is not hex, including a "0x" prefix. A
  // malformed hash therefore ends in the error branch, not as "not found".
  auto rows = explorerQuery(app, ctx,
                            "SELECT LOWER(encode(tx_hash, 'hex')), sender, receiver, amount::text,"
                            " LOWER(encode(signature, 'hex')), created_at::text, COALESCE(memo, '')"
                            " FROM ttx WHERE tx_hash = decode($1, 'hex') LIMIT 1",
                            {std::string(txHash)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("explorer transaction"));
  if (rows->empty()) return std::optional<Json>();
  auto r = (*rows)[0];
  // The values are assigned by position, and the fields are all strings, so swapping two columns
  // or two fields would still compile and silently mix them up. The SELECT and detailTx must keep
  // the same order.
  const detailTx tx{std::string(r.text(0)), std::string(r.text(1)),
                    std::string(r.text(2)), std::string(r.text(3)),
                    std::string(r.text(4)), std::string(r.text(5)),
                    std::string(frame::trimSpace(r.text(6)))};
  Json detail = explorerPublicTransactionRow(tx.Hash, tx.Sender, tx.Receiver, tx.Units, tx.CreatedAt, tx.Memo, "");
  detail.set("signature", tx.Signature);
  // One array passes through all three sources, so its order is settlements, delegated spends,
  // then billing rows. The same charge may appear under more than one source.
  Json origins = Json::array();
  explorerReadSettlementOrigins(app, ctx, tx.Hash, origins);
  explorerDSRUsageOrigins(app, ctx, tx.Hash, origins);
  explorerBlockBillingOrigins(app, ctx, tx, origins);
  detail.set("transaction_origin", std::move(origins));
  detail.set("signed_payload", explorerTransactionSignatureLooksClient(tx.Signature)
                                   ? explorerTransactionSignedPayloadCandidates(tx)
                                   : Json::array());
  auto senderKeys = explorerWalletPublicKeys(app, ctx, tx.Sender);
  auto receiverKeys = explorerWalletPublicKeys(app, ctx, tx.Receiver);
  // A failed key lookup shows as null and does not stop the detail. Verification below loads its
  // own signing record, so it does not depend on these values.
  detail.set("sender_keys", senderKeys ? std::move(*senderKeys) : Json());
  detail.set("receiver_keys", receiverKeys ? std::move(*receiverKeys) : Json());
  detail.set("signature_verification", explorerTransactionSignatureVerification(app, ctx, tx));
  detail.set("dsr", explorerTransactionDSRLinks(app, ctx, txHash));
  detail.set("zk", explorerTransactionZKLinks(app, ctx, txHash, tx.Memo));
  return std::optional<Json>(std::move(detail));
}

}  // namespace meshd::explorer
