// The wallet_keys row writer and the registration transaction of a signup.
#include <optional>
#include <string>

#include "meshd/chain/network_config.h"
#include "meshd/frame/text.h"
#include "meshd/wallets/identity.h"
#include "meshd/wallets/signing_records.h"

namespace meshd::wallets {

namespace db = platform::db;

namespace {

// The row as read under the lock. The optional fields keep NULL apart from an empty text, so the
// later UPDATE can write back untouched columns exactly as they were.
struct storedIdentity {
  std::string SignPublicKey;  // "" for NULL
  std::optional<std::string> SignAlgorithm;
  std::optional<std::string> KEMPublicKey;
  std::optional<std::string> KEMAlgorithm;
  std::optional<std::string> CryptoProfile;
};

// An empty optional means there is no row. FOR UPDATE locks only a row that exists, so two first
// registrations can both get past this point; the insert in upsertSignupWallet settles which one
// wins.
platform::Result<std::optional<storedIdentity>> lockStoredIdentity(const platform::Context& ctx, db::Tx& tx,
                                                                   const std::string& walletID) {
  auto rows = tx.query(ctx,
                       "SELECT COALESCE(sign_public_key, ''), sign_public_key_algorithm, kem_public_key,"
                       " kem_public_key_algorithm, crypto_profile FROM wallet_keys WHERE wallet_id = $1"
                       " FOR UPDATE",
                       {walletID});
  if (!rows) return platform::fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<storedIdentity>();
  auto row = (*rows)[0];
  auto text = [&](int col) {
    return row.is_null(col) ? std::optional<std::string>() : std::optional<std::string>(row.text(col));
  };
  return storedIdentity{std::string(row.text(0)), text(1), text(2), text(3), text(4)};
}

// A missing ML-KEM key is stored as NULL, not as an empty text.
db::Param textParamOrNull(const std::string& s) {
  if (s.empty()) return db::Param(std::nullopt);
  return db::Param(s);
}

}  // namespace

platform::Result<walletSignupUpsert> upsertSignupWallet(const platform::Context& ctx, db::Tx& tx,
                                                        const walletSignupInput& input) {
  auto stored = lockStoredIdentity(ctx, tx, input.WalletID);
  if (!stored) return platform::fail(std::move(stored.error()));
  if (!*stored) {
    // If another transaction is inserting the same wallet, PostgreSQL waits for it here. ON
    // CONFLICT DO NOTHING then reports zero rows if that one committed, where a plain insert would
    // raise a unique violation and abort this transaction.
    auto inserted = tx.exec(
        ctx,
        "INSERT INTO wallet_keys (wallet_id, public_key, wallet_public_key_ed25519,"
        " sign_public_key, sign_public_key_algorithm, kem_public_key,"
        " kem_public_key_algorithm, crypto_profile)"
        " VALUES ($1, NULL, NULL, $2, $3, $4, $5, $6) ON CONFLICT (wallet_id) DO NOTHING",
        {input.WalletID, input.SignPublicKey, input.SignAlgorithm, textParamOrNull(input.KEMPublicKey),
         input.KEMPublicKey.empty() ? db::Param(std::nullopt) : db::Param(kKEMAlgorithm),
         input.CryptoProfile});
    if (!inserted) return platform::fail(std::move(inserted.error()));
    if (*inserted == 1) return walletSignupUpsert{true, input};
    // A first registration of the same wallet committed meanwhile: its row
    // now decides like any stored one.
    stored = lockStoredIdentity(ctx, tx, input.WalletID);
    if (!stored) return platform::fail(std::move(stored.error()));
    // Possible when the conflicting row is deleted by another transaction between the insert and
    // the second read.
    if (!*stored) {
      return platform::fail(platform::ErrorCode::Conflict,
                            "wallet_keys row of " + input.WalletID + " is neither insertable nor visible");
    }
  }

  // The locked values move into a working copy; the checks below change only this copy until the
  // UPDATE.
  storedIdentity row = std::move(**stored);
  const std::string storedKey(frame::trimSpace(row.SignPublicKey));
  // The stored key is trimmed before the comparison but the input is not, so callers must pass a
  // key the parser has already trimmed.
  if (!storedKey.empty() && storedKey != input.SignPublicKey) {
    return platform::fail(signupRefusal(kSignKeyRotationRefused));
  }
  // Starts as the input; each field the row keeps is replaced below, so Stored ends up describing
  // the row and not the request.
  walletSignupUpsert out{false, input};
  bool changed = false;
  // A row with a blank key takes algorithm and profile together with the key, even over an
  // existing value: a stored profile 'x' gives way to the input's.
  if (storedKey.empty()) {
    row.SignPublicKey = input.SignPublicKey;
    row.SignAlgorithm = input.SignAlgorithm;
    row.CryptoProfile = input.CryptoProfile;
    changed = true;
  } else {
    // The operation payload is built from these values, so a repeat that names another profile
    // still announces the stored one. A NULL algorithm or profile becomes empty here and gets the
    // default in the payload.
    out.Stored.SignPublicKey = storedKey;
    out.Stored.SignAlgorithm = row.SignAlgorithm.value_or("");
    out.Stored.CryptoProfile = row.CryptoProfile.value_or("");
  }
  const std::string storedKEM(frame::trimSpace(row.KEMPublicKey.value_or("")));
  // Three outcomes: a new key fills an empty place, a different key is refused, and an equal or
  // absent input key leaves the stored one.
  if (!input.KEMPublicKey.empty() && storedKEM.empty()) {
    row.KEMPublicKey = input.KEMPublicKey;
    row.KEMAlgorithm = std::string(kKEMAlgorithm);
    changed = true;
  } else if (!input.KEMPublicKey.empty() && storedKEM != input.KEMPublicKey) {
    // This can follow the signing-key branch above, but nothing has been written yet, so a refusal
    // leaves the whole row as it was.
    return platform::fail(signupRefusal(kKEMKeyReplacementRefused));
  } else {
    out.Stored.KEMPublicKey = storedKEM;
  }
  // A plain repeat ends without a write and leaves updated_at alone.
  if (!changed) return out;

  // All five columns are written from the working copy. The row lock makes this sound: no other
  // transaction can have changed the values since they were read.
  auto updated = tx.exec(ctx,
                         "UPDATE wallet_keys SET sign_public_key = $2, sign_public_key_algorithm = $3,"
                         " kem_public_key = $4, kem_public_key_algorithm = $5, crypto_profile = $6,"
                         " updated_at = now() WHERE wallet_id = $1",
                         {input.WalletID, row.SignPublicKey, row.SignAlgorithm, row.KEMPublicKey,
                          row.KEMAlgorithm, row.CryptoProfile});
  if (!updated) return platform::fail(std::move(updated.error()));
  return out;
}

platform::Result<std::string> registerSignupWalletIdentity(frame::App& app, const platform::Context& ctx,
                                                           const walletSignupInput& input) {
  // Stops an input that failed its checks before any connection is taken.
  if (!input.Error.empty()) return platform::fail(platform::ErrorCode::InvalidArgument, input.Error);
  auto* pool = app.hotPool();
  if (!pool)
    return platform::fail(platform::ErrorCode::Unavailable, "wallet signup: database is not configured");
  // Read before the transaction: it may need a connection of its own.
  const platform::json::Json config = chain::activeNetworkConfig(app, ctx);

  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("wallet signup"));
  auto tx = db::Tx::begin(ctx, *conn);
  if (!tx) return platform::fail(std::move(tx.error()).wrap("wallet signup"));
  auto upsert = upsertSignupWallet(ctx, *tx, input);
  if (!upsert) return platform::fail(std::move(upsert.error()));
  // The operation commits with the row, so no registration is left unreplicated.
  auto published = persistWalletIdentityEventTx(ctx, *tx, upsert->Stored, config);
  // Only an error stops the signup. A false result, as when there is no operation table, still
  // lets the registration commit.
  if (!published) return platform::fail(std::move(published.error()).wrap("wallet signup"));
  if (auto st = tx->commit(ctx); !st) return platform::fail(std::move(st.error()));
  // Placed after the commit, so a signup that fails leaves the signing record untouched.
  forgetWalletSigningRecord(app, input.WalletID);
  // "existing" also covers a key-less row that has just received its identity, since Created is
  // set by an insert alone.
  return std::string(upsert->Created ? "created" : "existing");
}

}  // namespace meshd::wallets
