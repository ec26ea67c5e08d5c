-- One row per state change of a balance hold (locked, released, captured),
-- keyed by a stable id of (type, hold, key) so that a replayed change adds
-- nothing. The key is that of the operation that caused the change.
CREATE TABLE IF NOT EXISTS wallet_balance_hold_events (
  id bigserial PRIMARY KEY,
  event_id text NOT NULL,
  hold_id text NOT NULL,
  event_type text NOT NULL CHECK (event_type IN ('locked', 'released', 'captured')),
  wallet_id varchar(64) NOT NULL,
  to_wallet_id varchar(64) NULL,
  amount_units numeric NOT NULL,
  reason text NOT NULL DEFAULT '',
  reference_type text NOT NULL DEFAULT '',
  reference_id text NOT NULL DEFAULT '',
  idempotency_key text NOT NULL,
  ledger_tx_hash text NULL,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT wallet_balance_hold_events_event_id_key UNIQUE (event_id)
);
CREATE INDEX IF NOT EXISTS wallet_balance_hold_events_key_idx ON wallet_balance_hold_events (idempotency_key);
CREATE INDEX IF NOT EXISTS wallet_balance_hold_events_hold_idx ON wallet_balance_hold_events (hold_id);
