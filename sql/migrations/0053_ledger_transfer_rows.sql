-- The wallet ledger's records beside the movement log: one transfer record
-- per idempotency key, the per-wallet history index, the balance projection,
-- the certificate chain it is measured against and the audit row of reward
-- payouts.

-- One record per transfer. The key makes a transfer apply at most once and
-- the hash ties the record to its one ttx row; a payout intent is paid once.
CREATE TABLE IF NOT EXISTS wallet_ledger_transfers (
  id bigserial PRIMARY KEY,
  tx_hash bytea NOT NULL,
  sender varchar(64) NOT NULL,
  receiver varchar(64) NOT NULL,
  amount_units numeric NOT NULL CHECK (amount_units > 0 AND amount_units = trunc(amount_units)),
  status text NOT NULL,
  reason text NOT NULL DEFAULT '',
  reference_type text NOT NULL DEFAULT '',
  reference_id text NOT NULL DEFAULT '',
  idempotency_key text NOT NULL CHECK (idempotency_key <> ''),
  created_at bigint NOT NULL,
  settled_at bigint NULL,
  metadata_json jsonb NOT NULL DEFAULT '{}'::jsonb,
  CONSTRAINT wallet_ledger_transfers_idempotency_key_key UNIQUE (idempotency_key),
  CONSTRAINT wallet_ledger_transfers_tx_hash_key UNIQUE (tx_hash)
);
CREATE INDEX IF NOT EXISTS wallet_ledger_transfers_reference_idx
  ON wallet_ledger_transfers (reference_type, reference_id);
CREATE UNIQUE INDEX IF NOT EXISTS wallet_ledger_transfers_reward_payout_key
  ON wallet_ledger_transfers (reference_id) WHERE reference_type = 'reward_payout_intent';

DO $$
BEGIN
  CREATE TYPE wallet_direction AS ENUM ('out', 'in');
EXCEPTION WHEN duplicate_object THEN NULL;
END
$$;

-- A wallet's side of each movement, read newest first a page at a time.
CREATE TABLE IF NOT EXISTS wallet_transaction_index (
  wallet_id varchar(64) NOT NULL,
  tx_hash bytea NOT NULL,
  direction wallet_direction NOT NULL,
  sender varchar(64) NOT NULL,
  receiver varchar(64) NOT NULL,
  counterparty varchar(64) NOT NULL,
  amount bigint NOT NULL CHECK (amount >= 0),
  created_at bigint NOT NULL,
  memo text NULL,
  PRIMARY KEY (wallet_id, tx_hash, direction)
);
CREATE INDEX IF NOT EXISTS wallet_transaction_index_page_idx
  ON wallet_transaction_index (wallet_id, created_at DESC, tx_hash DESC);

-- The canonical balance of each wallet in units (signed: some paths may debit
-- below zero), with the ledger height that last moved it.
CREATE TABLE IF NOT EXISTS wallet_ledger_projection (
  wallet_id varchar(64) PRIMARY KEY,
  balance numeric NOT NULL CHECK (balance = trunc(balance)),
  ledger_height bigint NOT NULL DEFAULT 0,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  updated_at timestamptz NOT NULL DEFAULT now()
);

-- One certificate per ledger height, never changed once written.
CREATE TABLE IF NOT EXISTS ledger_certificates (
  ledger_height bigint PRIMARY KEY CHECK (ledger_height > 0),
  round_id text NOT NULL,
  certificate_hash text NOT NULL,
  committed_by_peer_id text NULL,
  quorum jsonb NOT NULL DEFAULT '{}'::jsonb,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS ledger_certificates_hash_idx ON ledger_certificates (certificate_hash);

-- The audit row of a reward payout, written with its transfer: one per payout intent.
CREATE TABLE IF NOT EXISTS reward_payout_settlements (
  id bigserial PRIMARY KEY,
  settlement_run_id text NOT NULL,
  payout_intent_id text NOT NULL,
  epoch_day date NOT NULL,
  receiver_wallet_id varchar(64) NOT NULL,
  source_wallet_id varchar(64) NOT NULL,
  amount_units numeric NOT NULL,
  tx_hash bytea NOT NULL,
  idempotency_key text NOT NULL,
  status text NOT NULL,
  settled_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT reward_payout_settlements_payout_intent_id_key UNIQUE (payout_intent_id)
);
CREATE INDEX IF NOT EXISTS reward_payout_settlements_run_idx ON reward_payout_settlements (settlement_run_id);
