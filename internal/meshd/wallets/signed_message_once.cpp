/*
 * Builds and partly runs the SQL that lets a wallet's signed message take effect once. Each
 * message is reduced to a sender and digest pair, which drives the advisory locks, the look-up of
 * earlier uses and the insert. The statement builders only return SQL and parameters, so a caller
 * can run them in its own transaction: locks, then the read, then the insert. The lookup functions
 * at the end run the same read on a pool connection and take no locks.
 */
#include "meshd/wallets/signed_message_once.h"

#include <algorithm>

#include "platform/db/param.h"

namespace meshd::wallets {

namespace db = platform::db;

namespace {

// Compared as text with the constraint named in a database error, so it has to change together
// with the schema.
constexpr std::string_view kUsesKey = "wallet_signed_message_uses_pkey";

// Appends in step: index i of both lists belongs to the same message, which is how unnest pairs
// them up again.
void columns(const std::vector<signedMessage>& messages, std::vector<std::string>& senders,
             std::vector<std::string>& digests) {
  for (const auto& m : messages) {
    senders.push_back(m.Sender);
    digests.push_back(m.DigestHex);
  }
}

}  // namespace

// The sender is kept exactly as given, so two spellings of one id would make two different
// messages.
signedMessage signedMessageOf(std::string_view sender, const platform::crypto::Digest256& digest) {
  return {std::string(sender), platform::crypto::hexEncode(platform::crypto::ByteView(digest))};
}

signedMessage signedMessageOfText(std::string_view sender, std::string_view signingText) {
  return signedMessageOf(sender, platform::crypto::sha3_256(signingText));
}

// A hex digest holds no '|', so the last bar always splits the two parts and different pairs
// cannot share a seed.
std::string signedMessageSeed(const signedMessage& m) {
  return m.Sender + "|" + m.DigestHex;
}

db::Statement signedMessageLocksStatement(const std::vector<signedMessage>& messages) {
  std::vector<std::string> seeds;
  for (const auto& m : messages) seeds.push_back(signedMessageSeed(m));
  // One order for every caller, so that two requests naming the same
  // messages cannot wait on each other.
  std::sort(seeds.begin(), seeds.end());
  // The locks last until the transaction ends. hashtext is 32 bits wide, so unrelated messages may
  // share a lock, which costs only waiting; a seed listed twice just takes its own lock again.
  return {
      "SELECT count(pg_advisory_xact_lock(hashtext('wallet-signed-message:' || s)))"
      " FROM unnest($1::text[]) WITH ORDINALITY AS t(s, i)",
      {db::array_literal(seeds)}};
}

// A message with no recorded use yields no row and one asked twice yields two, so rows must be
// matched by pair, not by position.
db::Statement signedMessageUsesStatement(const std::vector<signedMessage>& messages) {
  std::vector<std::string> senders, digests;
  columns(messages, senders, digests);
  // Message by message through the key: as a join the planner hashes the
  // whole table while it is small, and the applier's pipelines keep such
  // generic plans while it grows with every signed transfer. The LIMIT keeps
  // the subquery from being pulled up into that join (the key is unique).
  return {
      "SELECT u.sender_wallet_id, u.message_digest, u.kind, u.idempotency_key, u.tx_hash"
      " FROM unnest($1::text[], $2::text[]) AS t(s, d) CROSS JOIN LATERAL"
      " (SELECT sender_wallet_id, message_digest, kind, idempotency_key, tx_hash"
      " FROM wallet_signed_message_uses WHERE sender_wallet_id = t.s AND message_digest = t.d LIMIT 1) u",
      {db::array_literal(senders), db::array_literal(digests)}};
}

platform::Result<std::map<std::string, signedMessageUse>> signedMessageUsesFromRows(const db::Rows& rows) {
  std::map<std::string, signedMessageUse> out;
  for (auto row : rows) {
    signedMessage m{std::string(row.text(0)), std::string(row.text(1))};
    // emplace keeps the first entry, so the repeated rows of a message asked twice collapse into
    // one. The column numbers follow the SELECT list above.
    out.emplace(signedMessageSeed(m),
                signedMessageUse{std::string(row.text(2)), std::string(row.text(3)), std::string(row.text(4))});
  }
  return out;
}

// There is no ON CONFLICT clause: one pair already recorded, or listed twice in uses, fails the
// whole insert. SELECT * relies on the arrays being in the order of the column list.
db::Statement recordSignedMessageUsesStatement(
    const std::vector<std::pair<signedMessage, signedMessageUse>>& uses) {
  std::vector<std::string> senders, digests, kinds, keys, hashes;
  for (const auto& [m, u] : uses) {
    senders.push_back(m.Sender);
    digests.push_back(m.DigestHex);
    kinds.push_back(u.Kind);
    keys.push_back(u.IdempotencyKey);
    hashes.push_back(u.TxHash);
  }
  return {
      "INSERT INTO wallet_signed_message_uses (sender_wallet_id, message_digest, kind, idempotency_key,"
      " tx_hash) SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[])",
      {db::array_literal(senders), db::array_literal(digests), db::array_literal(kinds),
       db::array_literal(keys), db::array_literal(hashes)}};
}

bool isSignedMessageUseConflict(const platform::Error& err) {
  // 23505 is PostgreSQL's unique_violation. The constraint name is needed as well, because another
  // unique key broken in the same transaction gives the same code.
  return err.sqlstate() == "23505" && err.constraint() == kUsesKey;
}

platform::Result<std::map<std::string, signedMessageUse>> lookupSignedMessageUses(
    frame::App& app, const platform::Context& ctx, const std::vector<signedMessage>& messages) {
  auto* pool = app.hotPool();
  // No pool and an empty list both give an empty map, not an error.
  if (!pool || messages.empty()) return std::map<std::string, signedMessageUse>{};
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("signed message uses"));
  auto st = signedMessageUsesStatement(messages);
  auto rows = conn->query(ctx, st.sql, st.params);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("signed message uses"));
  return signedMessageUsesFromRows(*rows);
}

platform::Result<std::optional<signedMessageUse>> lookupSignedMessageUse(frame::App& app,
                                                                         const platform::Context& ctx,
                                                                         const signedMessage& message) {
  // A pair lacking its sender or digest is reported as unused without a query.
  if (message.empty()) return std::optional<signedMessageUse>();
  auto uses = lookupSignedMessageUses(app, ctx, {message});
  // Passed on as it is, since the inner call has already added its prefix.
  if (!uses) return std::unexpected(std::move(uses.error()));
  auto it = uses->find(signedMessageSeed(message));
  if (it == uses->end()) return std::optional<signedMessageUse>();
  return std::optional<signedMessageUse>(std::move(it->second));
}

}  // namespace meshd::wallets
