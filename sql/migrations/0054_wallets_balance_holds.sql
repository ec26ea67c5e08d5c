-- Units a wallet holds for a pending obligation: while a hold is active its
-- units are not available for spending, so every available-balance read
-- subtracts the wallet's active holds. One hold per lock request (its key).
CREATE TABLE IF NOT EXISTS wallet_balance_holds (
  hold_id text PRIMARY KEY,
  wallet_id varchar(64) NOT NULL,
  amount_units numeric NOT NULL CHECK (amount_units > 0 AND amount_units = trunc(amount_units)),
  status text NOT NULL CHECK (status IN ('active', 'released', 'captured')),
  reason text NOT NULL DEFAULT '',
  reference_type text NOT NULL DEFAULT '',
  reference_id text NOT NULL DEFAULT '',
  idempotency_key text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  released_at timestamptz NULL,
  captured_at timestamptz NULL,
  CONSTRAINT wallet_balance_holds_idempotency_key_key UNIQUE (idempotency_key)
);
CREATE INDEX IF NOT EXISTS wallet_balance_holds_active_idx ON wallet_balance_holds (wallet_id) WHERE status = 'active';
