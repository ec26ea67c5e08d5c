/*
 * Finds, records and judges earlier uses of signed fee legs by their once-only keys. The lookup
 * gathers uses from the once-only table and the ledger transfers into one list, and the judge
 * reduces that list to a verdict without touching the database. Lookup and record both run in the
 * caller's transaction, so what they read and write stands or falls with the rest of that
 * transaction.
 */
#include "meshd/nonces/issue/fee_leg_once.h"

#include <set>

#include "platform/db/param.h"

namespace meshd::nonces {

namespace db = platform::db;

// Both halves of the UNION yield the same five columns, the last telling a ledger row from a table
// row. The regexp cuts the leg off a ledger reference, so "n1:server" and "n1:relay" both come
// back as "n1" and the judge can see one nonce behind two legs.
platform::Result<std::vector<feeLegOnce>> lookupFeeLegOnceTx(const platform::Context& ctx, db::Tx& tx,
                                                             const std::vector<std::string>& keys) {
  std::vector<feeLegOnce> out;
  if (keys.empty()) return out;
  // Certified legs: the reference is "<id>:<leg>" of a nonce or a block billing.
  auto rows =
      tx.query(ctx,
               "SELECT once_key, use_kind, reference_id, encode(COALESCE(tx_hash, ''::bytea), 'hex'), false"
               " FROM wallet_fee_leg_once WHERE once_key = ANY($1::text[])"
               " UNION ALL"
               " SELECT idempotency_key, CASE WHEN reference_type = 'wallet_nonce' THEN 'nonce' ELSE "
               "'block_billing' END,"
               " regexp_replace(reference_id, ':(server|relay)$', ''), encode(tx_hash, 'hex'), true"
               " FROM wallet_ledger_transfers WHERE idempotency_key = ANY($1::text[])",
               {db::array_literal(feeLegOnceLookupKeys(keys))});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("fee leg once lookup"));
  for (const auto& r : *rows) {
    // A record of the role-named form stands for the key of its text.
    std::string key = feeLegOnceKeyFor(r.text(0), keys);
    // An empty key means the stored text matches none of the keys asked for, so the row is
    // dropped.
    if (key.empty()) continue;
    out.push_back({std::move(key), std::string(r.text(1)), std::string(r.text(2)), std::string(r.text(3)),
                   r.text(4) == "t"});
  }
  return out;
}

// A key that is already recorded is skipped, not raised as an error, so a count below rows.size()
// is the sign that some leg had been used before.
platform::Result<int64_t> recordFeeLegOnceTx(const platform::Context& ctx, db::Tx& tx, std::string_view payer,
                                             std::string_view use, std::string_view referenceID,
                                             const std::vector<feeLegOnceRow>& rows) {
  if (rows.empty()) return int64_t{0};
  std::vector<std::string> keys, legs, hashes;
  for (const auto& r : rows) {
    keys.push_back(r.Key);
    legs.push_back(r.Leg);
    hashes.push_back(r.TxHashHex);
  }
  // The three arrays are unnested side by side and must stay equal in length and order. An empty
  // hash text decodes to zero bytes and is stored as NULL, which the lookup turns back into an
  // empty text.
  auto n = tx.exec(ctx,
                   "INSERT INTO wallet_fee_leg_once (once_key, wallet_id, leg, use_kind, reference_id, tx_hash)"
                   " SELECT k, $4, l, $5, $6, NULLIF(decode(h, 'hex'), ''::bytea)"
                   " FROM unnest($1::text[], $2::text[], $3::text[]) AS t(k, l, h)"
                   " ON CONFLICT (once_key) DO NOTHING",
                   {db::array_literal(keys), db::array_literal(legs), db::array_literal(hashes),
                    std::string(payer), std::string(use), std::string(referenceID)});
  if (!n) return std::unexpected(std::move(n.error()).wrap("fee leg once record"));
  return *n;
}

feeLegOnceVerdict feeLegOnceJudge(const std::vector<std::string>& keys, std::vector<feeLegOnce> records) {
  feeLegOnceVerdict out;
  if (records.empty()) return out;
  out.Used = true;
  std::set<std::string> covered, nonces;
  bool allNonce = true;
  for (const auto& r : records) {
    covered.insert(r.Key);
    nonces.insert(r.ReferenceID);
    allNonce = allNonce && r.Use == kFeeLegUseNonce;
  }
  bool allKeys = true;
  for (const auto& k : keys) allKeys = allKeys && covered.count(k);
  // The id is given only for a clean repeat. With keys {a, b}, records a and b both of nonce "n1"
  // give "n1"; a record of a alone, two different nonces or a block billing leave it empty while
  // Used stays true.
  if (allNonce && allKeys && nonces.size() == 1) out.NonceID = *nonces.begin();
  out.Records = std::move(records);
  return out;
}

}  // namespace meshd::nonces
