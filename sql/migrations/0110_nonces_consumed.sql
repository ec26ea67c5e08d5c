-- Commit records of consumed append and write nonces: a storage server that
-- repeats its verify within ten minutes gets an idempotent answer.
CREATE TABLE IF NOT EXISTS wallet_nonce_consumed (
  nonce_id text PRIMARY KEY,
  type text NOT NULL DEFAULT 'append',
  commit_hash text NULL,
  server_tx_hash text NULL,
  relay_tx_hash text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz NOT NULL
);
