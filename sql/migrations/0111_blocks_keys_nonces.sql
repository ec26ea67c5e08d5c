-- Storage blocks: the key bound to each block id, the nonces committed to a
-- block, their billing orders, and the once-only keys of charged billings.

-- Ids taken before this node bound any key; nothing here writes them.
CREATE TABLE IF NOT EXISTS blocks (
  id varchar(64) PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS pre_bind (
  block_id varchar(64) PRIMARY KEY
);

-- Bindings are permanent: first come, first served.
CREATE TABLE IF NOT EXISTS blocks_pubkey (
  id varchar(16) PRIMARY KEY,
  pub_key text NOT NULL,
  pub_key_algorithm text NULL,
  crypto_profile text NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS block_nonce (
  nonce_id varchar(16) PRIMARY KEY,
  block_id varchar(64) NOT NULL,
  nonce text NOT NULL,
  created timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS block_nonce_block_id_idx ON block_nonce (block_id);

CREATE TABLE IF NOT EXISTS block_nonce_billing (
  nonce_id varchar(16) PRIMARY KEY,
  block_id varchar(64) NOT NULL,
  op text NOT NULL,
  wallet_id varchar(64) NOT NULL,
  server_wallet_id varchar(64) NOT NULL,
  relay_wallet_id varchar(64) NOT NULL,
  server_amount numeric NOT NULL,
  relay_amount numeric NOT NULL,
  blocks_count integer NOT NULL,
  memo text NULL,
  microtimestamputc bigint NOT NULL,
  sign_hex text NOT NULL,
  sign_relay_hex text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
  billed_at timestamptz NULL
);

-- One row per charged fee leg, keyed by the digest of the leg's signature, so
-- that one signed billing is charged once whatever billing nonce id it comes
-- under.
CREATE TABLE IF NOT EXISTS validate_billing_idempotency (
  charge_key text PRIMARY KEY,
  billing_nonce_id varchar(128) NOT NULL,
  billed_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS validate_billing_idempotency_nonce_idx
  ON validate_billing_idempotency (billing_nonce_id);
