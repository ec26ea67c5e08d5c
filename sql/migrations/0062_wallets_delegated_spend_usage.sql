-- One row per spend made under a delegated spend rule: a delegated transfer or
-- a delegated nonce purchase. The rules' hourly, daily and per-operation limits
-- are measured over these rows. Writers keep a row with a tx hash unique by
-- that hash, and a row without one unique by all its other columns.
CREATE TABLE IF NOT EXISTS delegated_spend_usage (
  id bigserial PRIMARY KEY,
  dsr_id bigint NOT NULL,
  wallet_id wallet_id_32 NOT NULL,
  delegate_pubkey text NOT NULL,
  operation_type varchar(32) NOT NULL,
  amount bigint NULL,
  billing_nonce_id varchar(128) NULL,
  tx_hash bytea NULL,
  created_at bigint NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS delegated_spend_usage_tx_hash_key
  ON delegated_spend_usage (tx_hash) WHERE tx_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS delegated_spend_usage_rule_created_idx ON delegated_spend_usage (dsr_id, created_at);
