-- Ledger round bookkeeping read by the ledger status and recovery views:
-- intents refused by a round, the runtime state and recovery checkpoints.

CREATE TABLE IF NOT EXISTS ledger_rejected_intents (
  id bigserial PRIMARY KEY,
  intent_id text NOT NULL,
  reason text NOT NULL DEFAULT '',
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS ledger_rejected_intents_created_idx ON ledger_rejected_intents (created_at);

CREATE TABLE IF NOT EXISTS ledger_runtime_state (
  state_key text PRIMARY KEY,
  state_value jsonb NOT NULL DEFAULT '{}'::jsonb,
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS ledger_recovery_checkpoints (
  checkpoint_id bigserial PRIMARY KEY,
  ledger_height bigint NOT NULL,
  ledger_hash text NOT NULL,
  financial_state_hash text NOT NULL DEFAULT '',
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now()
);
