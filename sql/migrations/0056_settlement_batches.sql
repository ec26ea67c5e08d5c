-- Settlement batches: queued items, the batches that take them, the relays'
-- votes, the certificate of each batch, and what applying it did.

CREATE TABLE IF NOT EXISTS settlement_batches (
  batch_id text PRIMARY KEY,
  batch_height bigint NOT NULL,
  config_epoch bigint NOT NULL DEFAULT 0,
  membership_epoch bigint NOT NULL DEFAULT 0,
  batch_hash text NOT NULL,
  prev_settlement_hash text NULL,
  proposer_peer_id text NULL,
  item_count integer NOT NULL DEFAULT 0,
  total_value_units numeric NOT NULL DEFAULT 0,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  status text NOT NULL DEFAULT 'proposed',
  certificate_hash text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS settlement_batches_height_idx ON settlement_batches (batch_height DESC);

-- Batches take pending items in the order they were queued.
CREATE TABLE IF NOT EXISTS settlement_batch_items (
  item_id text PRIMARY KEY,
  batch_id text NULL,
  wallet_id text NOT NULL,
  receiver_wallet_id text NULL,
  operation_type text NOT NULL,
  operation_id text NULL,
  ticket_id text NULL,
  billing_nonce_id text NULL,
  amount_units numeric NOT NULL CHECK (amount_units > 0 AND amount_units = trunc(amount_units)),
  payload_hash text NOT NULL,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  status text NOT NULL DEFAULT 'pending',
  rejection_reason text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS settlement_batch_items_pending_idx
  ON settlement_batch_items (created_at) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS settlement_batch_items_batch_idx ON settlement_batch_items (batch_id);

CREATE TABLE IF NOT EXISTS settlement_batch_votes (
  batch_id text NOT NULL,
  peer_id text NOT NULL,
  vote text NOT NULL,
  signature text NULL,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (batch_id, peer_id)
);

CREATE TABLE IF NOT EXISTS settlement_certificates (
  certificate_id text NOT NULL,
  batch_id text PRIMARY KEY,
  batch_height bigint NOT NULL,
  batch_hash text NOT NULL,
  settlement_hash text NOT NULL,
  threshold integer NOT NULL,
  signer_count integer NOT NULL,
  votes jsonb NOT NULL DEFAULT '[]'::jsonb,
  certificate jsonb NOT NULL DEFAULT '{}'::jsonb,
  status text NOT NULL DEFAULT 'certified',
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS settlement_certificates_height_idx ON settlement_certificates (batch_height DESC);

CREATE TABLE IF NOT EXISTS settlement_apply_log (
  apply_id text PRIMARY KEY,
  batch_id text NOT NULL,
  batch_height bigint NOT NULL,
  settlement_hash text NOT NULL,
  dry_run boolean NOT NULL DEFAULT false,
  status text NOT NULL,
  applied_items integer NOT NULL DEFAULT 0,
  rejected_items integer NOT NULL DEFAULT 0,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS settlement_rejected_items (
  item_id text NOT NULL,
  batch_id text NOT NULL,
  reason text NOT NULL,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (item_id, batch_id, reason)
);
