-- Registered wallets: one row per wallet id. Signup writes the keys; certified
-- apply creates key-less rows for wallets it meets before their signup. The
-- primary key is what makes two racing first registrations end with one row.
CREATE TABLE IF NOT EXISTS wallet_keys (
  wallet_id varchar(64) PRIMARY KEY,
  public_key text NULL,
  wallet_public_key_ed25519 text NULL,
  sign_public_key text NULL,
  sign_public_key_algorithm text NULL,
  kem_public_key text NULL,
  kem_public_key_algorithm text NULL,
  crypto_profile text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
