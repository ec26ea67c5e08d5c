-- Spend items waiting for batched settlement, one per item id; batches take
-- pending items in creation order.
CREATE TABLE IF NOT EXISTS settlement_batch_items (
  item_id text PRIMARY KEY,
  batch_id text NULL,
  wallet_id varchar(64) NOT NULL,
  receiver_wallet_id varchar(64) NULL,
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
CREATE INDEX IF NOT EXISTS settlement_batch_items_pending_idx ON settlement_batch_items (status, created_at);
CREATE INDEX IF NOT EXISTS settlement_batch_items_batch_idx ON settlement_batch_items (batch_id);
CREATE INDEX IF NOT EXISTS settlement_batch_items_ticket_idx ON settlement_batch_items (ticket_id);
