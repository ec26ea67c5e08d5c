/*
 * Turns a certificate and its transfer into the SQL that records them. The certificate rows come
 * first and store the document in the round; the money and finishing statements then read it back
 * from there by round id, so they must run later in the same transaction. Most builders only
 * compose statements from figures handed to them, which lets a caller put them in a pipeline,
 * while the functions ending in Tx run them on an open transaction and leave the commit to the
 * caller. Tables that may be absent are looked up beforehand and their statements left out.
 */
#include "meshd/ledger/certified_rows.h"

#include <array>
#include <chrono>
#include <limits>

#include "meshd/frame/canonical.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/certified_in_place.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/wallet_projection.h"
#include "meshd/wallets/balance_caches.h"
#include "meshd/wallets/delegated_spend_usage.h"
#include "platform/crypto/digest.h"
#include "platform/db/param.h"
#include "platform/json/html_special.h"
#include "platform/json/writer.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using frame::member;

// The values are positions in kTables and in the flags that fromFlags reads, so a new table needs
// an entry here, a name at the same place there, and a field in the result. kCount stays last
// because it sizes both lists.
enum Table : size_t {
  kHolds,
  kHoldEvents,
  kCirculation,
  kIndex,
  kBalanceCache,
  kCacheState,
  kOutbox,
  kDSR,
  kQueue,
  kCount
};
// A surplus name does not compile, but a missing one does: the array is then filled up with an
// empty name at the end.
constexpr std::array<std::string_view, kCount> kTables = {"wallet_balance_holds",
                                                          "wallet_balance_hold_events",
                                                          "total_circulation_cache",
                                                          "wallet_transaction_index",
                                                          "wallet_balance_cache",
                                                          "wallet_balance_cache_state",
                                                          "relay_outbox",
                                                          "delegated_spend_usage",
                                                          "ledger_height_queue"};

certifiedOptionalTables fromFlags(const std::vector<bool>& has) {
  // The fields are filled by position, so this order has to follow the order in which
  // certifiedOptionalTables declares them.
  return {has[kHolds],      has[kHoldEvents], has[kCirculation], has[kIndex], has[kBalanceCache],
          has[kCacheState], has[kOutbox],     has[kDSR],         has[kQueue]};
}

using platform::crypto::hexEncode;

// The fallback serves two cases, a null value and a value that cannot be written as JSON.
std::string jsonText(const Json& v, std::string_view ifNull) {
  if (v.is_null()) return std::string(ifNull);
  return platform::json::dump(v, {.escape = {.html = false}}).value_or(std::string(ifNull));
}

db::Param textOrNull(std::string_view s) {
  if (s.empty()) return db::Param(std::nullopt);
  return db::Param(s);
}

// The documents as one JSON list: sent as one parameter, read once by the
// server, each taken out by its place. No array literal: documents are long
// and quoted throughout, and escaping them (and the server's unescaping) is
// most of what such a literal costs.
std::string jsonArrayOf(const std::vector<std::string>& docs) {
  // Two brackets plus one comma per document, which is one byte more than needed when there are
  // documents. For "{}" and "[1]" it reserves 9 bytes and the result [{},[1]] takes 8. The
  // documents are joined unescaped, so each must already be valid JSON.
  size_t size = 2 + docs.size();
  for (const auto& d : docs) size += d.size();
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += docs[i];
  }
  out.push_back(']');
  return out;
}

// stablePayloadID("payload", certificate) from its stored text, which differs
// from the hashed form only where the latter escapes "<", ">" and "&": the
// certificate is not written out a second time for it.
platform::Result<std::string> mempoolPayloadHash(const Json& c, std::string_view certificateJSON) {
  constexpr std::string_view kPrefix = "payload";
  // "{}" is what certificateJSONText gives for a certificate it could not write. Going through the
  // Json value lets that failure come back as an error, where hashing the text would give such
  // certificates one common hash.
  if (certificateJSON == "{}" || platform::json::has_html_special(certificateJSON))
    return frame::stablePayloadID(kPrefix, c);
  std::string material;
  material.reserve(kPrefix.size() + 1 + certificateJSON.size());
  material.append(kPrefix).push_back(':');
  material.append(certificateJSON);
  const auto digest = platform::crypto::sha256(material);
  // Only the first 12 bytes of the digest are used, so the result is "payload_" and 24 hex digits,
  // 32 characters in all. Prefix, colon and length have to agree with stablePayloadID, or the two
  // branches would give different hashes for the same kind of document.
  return std::string(kPrefix) + "_" + hexEncode(platform::crypto::ByteView(digest.data(), 12));
}

platform::Status runAll(const platform::Context& ctx, db::Tx& tx, const std::vector<Statement>& statements,
                        std::string_view what) {
  if (statements.empty()) return {};
  auto rows = db::exec_pipeline(ctx, tx.conn(), statements);
  // Every failure goes through the conflict translation, because the list may hold a statement
  // with the immutability check. Errors of other kinds pass through it unchanged and only gain the
  // name of the step.
  if (!rows)
    return std::unexpected(ledgerCertificateConflictFrom(std::move(rows.error())).wrap(std::string(what)));
  return {};
}

}  // namespace

certifiedMoneyValues certifiedWalletMoneyValues(const walletTransferRequest& request,
                                                const WalletLedgerTransferMetadata& m, int64_t now) {
  certifiedMoneyValues v;
  v.signature = m.Signature.empty() ? ledgerSyntheticSignature(request.IdempotencyKey) : m.Signature;
  // A creation time that is zero or negative counts as not given and is replaced by the caller's
  // clock.
  v.createdAtMicro = m.CreatedAtMicro > 0 ? m.CreatedAtMicro : now;
  v.createdAtUnix = v.createdAtMicro / 1000000;
  // Reached when the given time is less than one second after the epoch: 500 microseconds divide
  // down to 0 seconds. The seconds then come from now, while createdAtMicro keeps its 500.
  if (v.createdAtUnix <= 0) v.createdAtUnix = now / 1000000;
  // There are three outcomes. Without a set memo the trimmed reason stands in, or "ledger" if that
  // is blank, cut to the byte limit. A set memo that is not blank is used trimmed and is not cut
  // here. A set memo that is blank leaves the value empty, which is stored as NULL.
  if (!m.MemoSet) {
    std::string reason(frame::trimSpace(request.Reason));
    v.memo = cutUTF8Bytes(reason.empty() ? std::string("ledger") : reason, kLedgerMemoBytes);
  } else if (std::string memo(frame::trimSpace(m.Memo)); !memo.empty()) {
    v.memo = std::move(memo);
  }
  return v;
}

int64_t certifiedWalletNowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

platform::Result<certifiedOptionalTables> certifiedOptionalTablesCached(frame::App& app,
                                                                        const platform::Context& ctx) {
  std::vector<bool> has(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    auto found = frame::explorerTableLookup(app, ctx, kTables[i]);
    // A lookup that failed ends the whole call. Taking it for an absent table would silently leave
    // out that table's rows.
    if (!found) return std::unexpected(std::move(found.error()).wrap("optional ledger tables"));
    has[i] = *found;
  }
  return fromFlags(has);
}

platform::Result<certifiedOptionalTables> certifiedOptionalTablesTx(const platform::Context& ctx,
                                                                    db::Tx& tx) {
  // Asks for all names in one call on the transaction itself, unlike the cached form, which asks
  // the app for one name at a time. The flags are read by position, so they have to come back in
  // the order of kTables.
  auto has = frame::tablesExistTx(ctx, tx, kTables);
  if (!has) return std::unexpected(std::move(has.error()));
  return fromFlags(*has);
}

db::Param certifiedNodeURLParam() {
  // NULL when this node has no usable base URL. The certificate rows store it as the accepting,
  // the proposing and the committing peer.
  return textOrNull(frame::normalizeRelayBaseURL(frame::configuredRelayBaseURL()));
}

namespace {

// The votes' peers and signatures as array literals and their documents as
// one JSON list; every vote's normal peer id must be a validator.
struct voteColumns {
  // The three lists run in parallel: the n-th peer, signature and document belong to the same
  // vote. The SQL joins them by that position alone.
  std::string Peers, Signatures, Documents;
  bool Empty = true;
};

platform::Result<voteColumns> voteColumnsOf(const TextList& validators, const Json& votes) {
  voteColumns out;
  if (!votes.is_array() || votes.as_array().empty()) {
    // No votes still gives valid empty lists, since the combined certificate statement binds these
    // parameters in every case.
    out.Peers = out.Signatures = db::array_literal(std::vector<std::string>{});
    out.Documents = "[]";
    return out;
  }
  std::vector<std::string> peers, signatures, payloads;
  for (const Json& value : votes.as_array()) {
    const Json vote = value.is_object() ? value : Json::object();
    std::string peer = frame::normalizeRelayBaseURL(frame::relayString(member(vote, "peer_id")));
    // An empty peer id matches nothing, not even an empty entry among the validators. Both sides
    // are normalised, so two spellings of the same base URL are one peer.
    bool known = false;
    for (const auto& v : validators)
      known = known || (!peer.empty() && frame::normalizeRelayBaseURL(v) == peer);
    // One vote from outside the validators refuses the whole list. This happens while the columns
    // are being built, so no statement holding some of the votes is ever made.
    if (!known) return std::unexpected(certifiedWalletQuorumUnavailableError());
    // The peers of one list have to be distinct. PostgreSQL refuses an ON CONFLICT DO UPDATE that
    // reaches the same row twice in one statement, so a repeated peer would fail the insert.
    peers.push_back(std::move(peer));
    signatures.push_back(frame::relayString(member(vote, "signature")));
    payloads.push_back(jsonText(vote, "{}"));
  }
  out.Peers = db::array_literal(peers);
  out.Signatures = db::array_literal(signatures);
  out.Documents = jsonArrayOf(payloads);
  out.Empty = false;
  return out;
}

}  // namespace

platform::Result<std::vector<Statement>> certifiedWalletVoteStatements(std::string_view roundID,
                                                                       std::string_view batchID,
                                                                       const TextList& validators,
                                                                       const Json& votes) {
  std::vector<Statement> out;
  auto columns = voteColumnsOf(validators, votes);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (columns->Empty) return out;
  // Every vote is stored twice, once under its round and once under its batch, by statements that
  // differ only in table and key column. Those names are joined into the SQL text, so they must
  // remain constants of this code.
  for (auto [table, key, id] : {std::tuple{"ledger_votes", "round_id", roundID},
                                std::tuple{"ledger_batch_votes", "batch_id", batchID}}) {
    // WITH ORDINALITY counts from 1 and the jsonb arrow from 0, hence the minus 1: the third vote
    // has n = 3 and takes element 2. The cast sits in a subquery that depends on no row, so the
    // list is parsed once and not once per vote.
    out.push_back({std::string("INSERT INTO ") + table + " (" + key +
                       ", peer_id, vote, signature, payload, created_at)"
                       " SELECT $1, v.p, 'approve', NULLIF(v.s, ''), (SELECT $4::jsonb) -> (v.n::int - 1), now()"
                       " FROM unnest($2::text[], $3::text[]) WITH ORDINALITY AS v(p, s, n)"
                       " ON CONFLICT (" +
                       key +
                       ", peer_id) DO UPDATE SET vote = 'approve', signature = EXCLUDED.signature,"
                       " payload = EXCLUDED.payload, created_at = now()",
                   {std::string(id), columns->Peers, columns->Signatures, columns->Documents}});
  }
  return out;
}

platform::Status certifiedWalletInsertVotesTx(const platform::Context& ctx, db::Tx& tx,
                                              std::string_view roundID, std::string_view batchID,
                                              const TextList& validators, const Json& votes) {
  auto statements = certifiedWalletVoteStatements(roundID, batchID, validators, votes);
  if (!statements) return std::unexpected(std::move(statements.error()));
  return runAll(ctx, tx, *statements, "vote rows");
}

// The document, cast once for the whole statement.
constexpr std::string_view kCertificateDocumentCTE = "WITH d AS MATERIALIZED (SELECT $3::jsonb AS doc),";

// The immutability check inside the certificate rows: the refusal is raised
// only for a stored row that differs. Materialized, so that the function runs
// for each row found whatever the planner makes of the EXISTS that reads it.
constexpr std::string_view kCertificateCheckCTE =
    " c AS MATERIALIZED (SELECT ledger_certificate_must_match(s.ledger_height, $12, d.doc)"
    " FROM d, ledger_certificates s"
    " WHERE s.ledger_height = $7 AND (s.certificate_hash <> $12 OR s.payload <> d.doc)),";

// The votes under the round and under the batch ($14 peers, $15 signatures,
// $16 their documents as one JSON list); none for no votes.
std::string certificateVotesCTEs() {
  // The same upserts as in certifiedWalletVoteStatements, as WITH parts with fixed parameter
  // numbers; a change to one form belongs in the other. PostgreSQL runs such data-modifying parts
  // to the end although nothing reads them. Each part brings its own leading comma because it is
  // appended after an earlier one.
  std::string out;
  for (auto [name, table, key, id] : {std::tuple{"vr", "ledger_votes", "round_id", "$6"},
                                      std::tuple{"vb", "ledger_batch_votes", "batch_id", "$9"}}) {
    out += std::string(", ") + name + " AS (INSERT INTO " + table + " (" + key +
           ", peer_id, vote, signature, payload, created_at) SELECT " + id +
           ", w.p, 'approve', NULLIF(w.s, ''), (SELECT $16::jsonb) -> (w.k::int - 1), now()"
           " FROM unnest($14::text[], $15::text[]) WITH ORDINALITY AS w(p, s, k) ON CONFLICT (" +
           key +
           ", peer_id) DO UPDATE SET vote = 'approve', signature = EXCLUDED.signature,"
           " payload = EXCLUDED.payload, created_at = now())";
  }
  return out;
}

std::optional<std::string> certificatePayloadMD5(const Json& certificate) {
  // The digest is optional throughout. Without a text to hash the result is empty and the
  // certificate is stored without a digest, which is not an error.
  const auto text = jsonbDocumentText(certificate);
  if (!text) return std::nullopt;
  // The text sent stands a byte that is not UTF-8 in for U+FFFD, which the
  // rendering here keeps as it is.
  for (size_t i = 0; i < text->size();) {
    if (static_cast<unsigned char>((*text)[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = platform::json::utf8_length(*text, i, cp);
    // A length of 0 means the bytes at this place are not valid UTF-8. The stored document would
    // then differ from this text, so a digest of it would describe something that is not in the
    // row.
    if (len == 0) return std::nullopt;
    i += len;
  }
  const auto digest = platform::crypto::md5(std::string_view(*text));
  return hexEncode(platform::crypto::ByteView(digest.data(), digest.size()));
}

platform::Result<std::vector<Statement>> certifiedWalletCertificateRowsStatements(
    const Json& c, std::string_view certificateJSON, const TextList& validators, std::string_view operation,
    bool immutabilityCheck, const std::optional<std::string>& payloadMD5) {
  // All identifiers are read back from the certificate and not passed beside it, so the rows
  // cannot name another round, batch or height than the stored document does.
  const int64_t height = frame::relayInt(member(c, "ledger_height"));
  const int64_t membershipEpoch = frame::relayInt(member(c, "membership_epoch"));
  const std::string roundID = frame::relayString(member(c, "round_id"));
  const std::string batchID = frame::relayString(member(c, "batch_id"));
  const std::string batchHash = frame::relayString(member(c, "batch_hash"));
  const std::string certificateHash = frame::relayString(member(c, "certificate_hash"));
  const std::string intentID = frame::relayString(member(c, "intent_id"));
  const std::string prevHash = frame::relayString(member(c, "prev_ledger_hash"));
  auto mempoolHash = mempoolPayloadHash(c, certificateJSON);
  if (!mempoolHash) return std::unexpected(std::move(mempoolHash.error()));
  // The votes are checked before any SQL is put together, so a certificate with a foreign vote
  // yields an error and no statements.
  auto votes = voteColumnsOf(validators, member(c, "votes"));
  if (!votes) return std::unexpected(std::move(votes.error()));
  // Built on the first call and shared afterwards; the text depends on no argument.
  static const std::string votesCTEs = certificateVotesCTEs();

  // One statement, which reads the document once: the immutability check
  // (when on) sees the rows as they were before it, as a statement of its
  // own would; the votes follow the round and batch they name.
  std::vector<Statement> out;
  // With the check on, the NOT EXISTS does more than filter: PostgreSQL does not run a SELECT in a
  // WITH list that nothing refers to, so without it the check would never fire. With the check
  // off, a certificate already stored at this height stays as it is and the insert passes
  // silently. The intent starts as 'proposed' and gets a mempool row here;
  // certifiedWalletFinalizeStatementOf later marks it applied and removes that row. The parameter
  // order has to match the numbers used in all joined parts, including the votes and the check.
  out.push_back(
      {std::string(kCertificateDocumentCTE) + (immutabilityCheck ? std::string(kCertificateCheckCTE) : "") +
           " i AS (INSERT INTO ledger_intents (intent_id, operation, payload, status, accepted_by_peer)"
           " VALUES ($1, $2, (SELECT doc FROM d), 'proposed', $4) ON CONFLICT (intent_id) DO UPDATE SET"
           " operation = EXCLUDED.operation, payload = EXCLUDED.payload, status = 'proposed',"
           " updated_at = now()),"
           " m AS (INSERT INTO ledger_mempool (intent_id, priority, payload_hash) VALUES ($1, 0, $5)"
           " ON CONFLICT (intent_id) DO UPDATE SET last_seen_at = now(),"
           " payload_hash = EXCLUDED.payload_hash),"
           " r AS (INSERT INTO ledger_rounds (round_id, proposer_peer_id, ledger_height, proposal_hash,"
           " payload, status) VALUES ($6, $4, $7, $8, (SELECT doc FROM d), 'committed') ON CONFLICT (round_id)"
           " DO UPDATE SET payload = EXCLUDED.payload, status = 'committed', updated_at = now()),"
           " b AS (INSERT INTO ledger_batches (batch_id, shard_id, membership_epoch, ledger_height,"
           " batch_hash, prev_ledger_hash, payload, status)"
           " VALUES ($9, 0, $10, $7, $8, $11, (SELECT doc FROM d), 'certified')"
           " ON CONFLICT (batch_id) DO UPDATE SET payload = EXCLUDED.payload, status = 'certified',"
           " updated_at = now())" +
           votesCTEs +
           " INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash,"
           " committed_by_peer_id, quorum, payload, payload_md5) SELECT $7, $6, $12, $4, $13::jsonb, d.doc, $17"
           " FROM d" +
           (immutabilityCheck ? " WHERE NOT EXISTS (SELECT FROM c)" : "") +
           " ON CONFLICT (ledger_height) DO NOTHING",
       {intentID, std::string(operation), std::string(certificateJSON), certifiedNodeURLParam(), *mempoolHash,
        roundID, height, batchHash, batchID, membershipEpoch, textOrNull(prevHash), certificateHash,
        jsonText(member(c, "votes"), "{}"), votes->Peers, votes->Signatures, votes->Documents, payloadMD5}});
  return out;
}

platform::Status certifiedWalletPersistCertificateWithOperationTx(const platform::Context& ctx, db::Tx& tx,
                                                                  const Json& certificate,
                                                                  const TextList& validators,
                                                                  std::string_view operation,
                                                                  bool immutabilityCheck) {
  // The text and the digest come from the same certificate value; a caller that already has both
  // can use the statement builder directly and spare the second rendering.
  auto statements = certifiedWalletCertificateRowsStatements(certificate, certificateJSONText(certificate),
                                                             validators, operation, immutabilityCheck,
                                                             certificatePayloadMD5(certificate));
  if (!statements) return std::unexpected(std::move(statements.error()));
  return runAll(ctx, tx, *statements, "certificate rows");
}

// The inner query must give the columns key and height, with each key once, since one statement
// may not update the same row twice. Every selected row already exists, so the insert always meets
// its conflict and acts as an update; a key that was never stored gives no row and is not created.
// The ordering makes runs that share keys reach them in the same order, which keeps them from
// waiting for each other in a circle.
std::string certifiedKeysAppliedSQL(std::string_view keyed) {
  return "INSERT INTO ledger_idempotency_keys (idempotency_key, intent_id, payload_hash, status, ledger_height)"
         " SELECT r.idempotency_key, r.intent_id, r.payload_hash, 'applied', x.height FROM (" +
         std::string(keyed) +
         ") x CROSS JOIN LATERAL (SELECT idempotency_key, intent_id, payload_hash FROM ledger_idempotency_keys"
         " WHERE idempotency_key = x.key LIMIT 1) r ORDER BY x.key ON CONFLICT (idempotency_key) DO UPDATE SET"
         " ledger_height = EXCLUDED.ledger_height, status = 'applied', updated_at = now()";
}

Statement certifiedWalletFinalizeStatementOf(const std::vector<std::string>& txHashesText,
                                             const std::vector<std::string>& idempotencyKeys, const Json& c,
                                             const std::optional<std::string>& payloadMD5) {
  // The document as the certificate rows stored it in the round, not read
  // again from text; without that row the NOT NULL payloads refuse the statement.
  return {
      "WITH a AS (INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload, payload_md5)"
      " SELECT h, $2, $3, (SELECT payload FROM ledger_rounds WHERE round_id = $4), $7"
      " FROM unnest($1::text[]) AS h ON CONFLICT (tx_hash) DO NOTHING),"
      " l AS (INSERT INTO ledger_apply_log (ledger_height, certificate_hash, apply_status, payload)"
      " VALUES ($2, $3, 'applied', (SELECT payload FROM ledger_rounds WHERE round_id = $4))"
      " ON CONFLICT (ledger_height, certificate_hash) DO UPDATE SET"
      " apply_status = 'applied', payload = EXCLUDED.payload),"
      " i AS (UPDATE ledger_intents SET status = 'applied', updated_at = now() WHERE intent_id = $5),"
      " m AS (DELETE FROM ledger_mempool WHERE intent_id = $5) " +
          certifiedKeysAppliedSQL("SELECT DISTINCT key, $2::bigint AS height FROM unnest($6::text[]) AS key"),
      {platform::db::array_literal(txHashesText), frame::relayInt(member(c, "ledger_height")),
       frame::relayString(member(c, "certificate_hash")), frame::relayString(member(c, "round_id")),
       frame::relayString(member(c, "intent_id")), platform::db::array_literal(idempotencyKeys), payloadMD5}};
}

Statement certifiedWalletFinalizeStatement(std::string_view txHashText, const Json& c,
                                           const walletTransferRequest& request,
                                           const std::optional<std::string>& payloadMD5) {
  return certifiedWalletFinalizeStatementOf({std::string(txHashText)}, {request.IdempotencyKey}, c, payloadMD5);
}

platform::Status certifiedWalletFinalizeLedgerTx(const platform::Context& ctx, db::Tx& tx,
                                                 std::string_view txHashText, const Json& certificate,
                                                 const walletTransferRequest& request) {
  return runAll(ctx, tx, {certifiedWalletFinalizeStatement(txHashText, certificate, request)},
                "finishing rows");
}

db::Statement certifiedWalletAppliedTxPayloadStatement(std::string_view txHashText, const Json& certificate) {
  // IS DISTINCT FROM also holds for a stored NULL, where <> would skip the row. An equal document
  // causes no write, and neither does an unknown hash.
  return {
      "UPDATE ledger_applied_txs SET payload = $2::jsonb WHERE tx_hash = $1"
      " AND payload IS DISTINCT FROM $2::jsonb",
      {std::string(txHashText), certificateJSONText(certificate)}};
}

platform::Status certifiedWalletUpdateAppliedTxPayloadTx(const platform::Context& ctx, db::Tx& tx,
                                                         std::string_view txHashText,
                                                         const Json& certificate) {
  const db::Statement st = certifiedWalletAppliedTxPayloadStatement(txHashText, certificate);
  auto done = tx.exec(ctx, st.sql, st.params);
  // Only a failed statement is an error here; the number of updated rows is not examined, so an
  // unchanged or unknown transaction also counts as done.
  if (!done) return std::unexpected(std::move(done.error()).wrap("applied transaction payload"));
  return {};
}

platform::Result<certifiedMoneyPlan> certifiedWalletMoneyStatements(
    const frame::BigInt& amount, const Bytes& txHash, const Json& certificate,
    std::string_view /*certificateJSON*/, const walletTransferRequest& r,
    const WalletLedgerTransferMetadata& m, const certifiedMoneyFigures& f,
    const certifiedOptionalTables& tables, const std::optional<std::string>& payloadMD5) {
  // Some of the rows take the amount as a 64-bit integer. Refusing larger values first makes the
  // cast below exact; the balances are still worked out in BigInt, where a sum cannot wrap around.
  if (amount > std::numeric_limits<int64_t>::max()) return std::unexpected(ledgerInvalidAmountError());
  const int64_t amount64 = static_cast<int64_t>(amount);
  // The clock is read once for the whole plan, so the transfer row, the index row and the usage
  // row written later all carry the same creation time.
  const certifiedMoneyValues v = certifiedWalletMoneyValues(r, m, certifiedWalletNowMicro());
  const std::string txHashText = hexEncode(txHash);
  const std::string holdID(frame::trimSpace(m.BalanceHoldID));
  const int64_t height = frame::relayInt(member(certificate, "ledger_height"));

  certifiedMoneyPlan plan;
  plan.CreatedAtMicro = v.createdAtMicro;
  plan.Result = {"settled",       txHashText,    "", amount.str(), r.FromWalletID, r.ToWalletID,
                 r.ReferenceType, r.ReferenceID, ""};
  auto& out = plan.Statements;
  out.push_back(
      {"INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
       " VALUES (decode($1, 'hex'), $2, $3, $4, decode($5, 'hex'), $6, $7)",
       {txHashText, r.FromWalletID, r.ToWalletID, amount64, hexEncode(v.signature), v.createdAtMicro,
        v.memo}});
  if (tables.Index)
    out.push_back(walletTransactionIndexInsert(txHash, r.FromWalletID, r.ToWalletID, amount64,
                                               v.createdAtMicro, v.memo.value_or("")));
  // $9 serves as both creation and settlement time and is in seconds, whereas ttx above gets
  // microseconds. The metadata is the document of the round, so the certificate rows must have
  // been written before this statement runs.
  out.push_back(
      {"INSERT INTO wallet_ledger_transfers (tx_hash, sender, receiver, amount_units, status, reason,"
       " reference_type, reference_id, idempotency_key, created_at, settled_at, metadata_json)"
       " VALUES (decode($1, 'hex'), $2, $3, $4::numeric, 'settled', $5, $6, $7, $8, $9, $9,"
       " (SELECT payload FROM ledger_rounds WHERE round_id = $10))",
       {txHashText, r.FromWalletID, r.ToWalletID, amount.str(), r.Reason, r.ReferenceType, r.ReferenceID,
        r.IdempotencyKey, v.createdAtUnix, frame::relayString(member(certificate, "round_id"))}});
  // A transfer that names a hold needs the hold row among the figures. Without it, or when the
  // hold cannot be captured by this request, the call ends with an error and the statements
  // gathered so far are dropped with the plan.
  if (!holdID.empty()) {
    if (!f.Hold) return std::unexpected(ledgerHoldNotFoundError());
    if (auto ok = holdCapturableBy(*f.Hold, r); !ok) return std::unexpected(std::move(ok.error()));
    for (auto& st : captureBalanceHoldStatements(*f.Hold, r, txHashText)) out.push_back(std::move(st));
  }
  // With 500 at the sender, 50 at the receiver and an amount of 200, the new balances are 300 and
  // 250. An amount of 600 would leave -100 and is refused; spending down to exactly 0 is allowed.
  const frame::BigInt senderAfter = f.SenderProjection - amount;
  if (senderAfter < 0) return std::unexpected(ledgerInsufficientBalanceError());
  const frame::BigInt receiverAfter = f.ReceiverProjection + amount;
  // Final balances are written, not differences. The figures must therefore still be true when the
  // statement runs: a transfer applied between the read and this write would be overwritten.
  out.push_back(projectionMoveStatement(r.FromWalletID, senderAfter, r.ToWalletID, receiverAfter, height));
  if (tables.BalanceCache) {
    out.push_back(wallets::walletBalanceCacheUpsert(r.FromWalletID, senderAfter));
    out.push_back(wallets::walletBalanceCacheUpsert(r.ToWalletID, receiverAfter));
  }
  const auto& s = f.Snapshot;
  // The new supply is worked out from the snapshot taken before the transfer, with the amount as a
  // separate input, so the snapshot must not include this transfer already.
  if (tables.Circulation)
    out.push_back(wallets::totalCirculationUpsert(wallets::futurePositiveSupply(
        s.SenderUnits, s.ReceiverUnits, s.MintedUnits, s.PositiveSupply, amount)));
  out.push_back(certifiedWalletFinalizeStatement(txHashText, certificate, r, payloadMD5));
  // Comes after the cache rows it reports on, and is told whether the circulation figure was
  // refreshed along with them.
  if (tables.CacheState) out.push_back(wallets::walletBalanceCacheStateUpdate(true, tables.Circulation));
  return plan;
}

platform::Result<SettlementResult> certifiedWalletApplyMoneyTx(const platform::Context& ctx, db::Tx& tx,
                                                               const frame::BigInt& amount,
                                                               const Bytes& txHash, const Json& certificate,
                                                               const walletTransferRequest& request,
                                                               const WalletLedgerTransferMetadata& metadata) {
  auto tables = certifiedOptionalTablesTx(ctx, tx);
  if (!tables) return std::unexpected(std::move(tables.error()));
  certifiedMoneyFigures figures;
  // All figures are read on the same transaction that writes the new balances, and before the
  // first of those writes, as the plan expects the state before the transfer.
  auto snap = wallets::querySignupFaucetSnapshot(ctx, tx, request.FromWalletID, request.ToWalletID);
  if (!snap) return std::unexpected(std::move(snap.error()));
  figures.Snapshot = std::move(*snap);
  auto balances = certifiedWalletProjectionBalancesTx(ctx, tx, {request.FromWalletID, request.ToWalletID});
  if (!balances) return std::unexpected(std::move(balances.error()));
  figures.SenderProjection = (*balances)[request.FromWalletID];
  figures.ReceiverProjection = (*balances)[request.ToWalletID];
  // The hold is loaded only when one is named. The plan trims the id in the same way, so both
  // agree on whether this transfer has a hold.
  if (std::string holdID(frame::trimSpace(metadata.BalanceHoldID)); !holdID.empty()) {
    auto hold = balanceHoldByIDTx(ctx, tx, holdID, true);
    if (!hold) return std::unexpected(std::move(hold.error()));
    figures.Hold = std::move(*hold);
  }
  auto plan =
      certifiedWalletMoneyStatements(amount, txHash, certificate, {}, request, metadata, figures, *tables);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (auto st = runAll(ctx, tx, plan->Statements, "money rows"); !st)
    return std::unexpected(std::move(st.error()));
  if (tables->DSRUsage) {
    // Not part of the plan, so it goes out as a step of its own after the money rows. It reuses
    // the plan's creation time, which dates the usage like the transfer itself. The cast is exact
    // because the plan has already refused amounts beyond 64 bits.
    auto st = wallets::insertDelegatedSpendUsageTx(
        ctx, tx, static_cast<int64_t>(amount), txHash, plan->CreatedAtMicro,
        {metadata.DSRRuleID, request.FromWalletID, metadata.DelegatePubkey});
    if (!st) return std::unexpected(std::move(st.error()));
  }
  // Nothing is committed here, so the result holds only once the caller's commit succeeds. After
  // an error some rows may already be written, and the caller has to roll the transaction back.
  return plan->Result;
}

}  // namespace meshd::ledger
