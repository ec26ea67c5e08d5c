-- Spend tickets: one-time rights to spend a fixed amount of a wallet's units,
-- issued with a budget and used once. The receiver of the ticket's settlement
-- is fixed when the ticket is issued.
CREATE TABLE IF NOT EXISTS wallet_spend_tickets (
  ticket_id text PRIMARY KEY,
  wallet_id varchar(64) NOT NULL,
  wallet_shard integer NOT NULL DEFAULT 0,
  issued_to_relay text NOT NULL DEFAULT '',
  amount_units numeric NOT NULL CHECK (amount_units > 0 AND amount_units = trunc(amount_units)),
  lease_id text NULL,
  scope text NOT NULL DEFAULT 'storage_read',
  receiver_wallet_id varchar(64) NULL,
  idempotency_key text NULL,
  status text NOT NULL DEFAULT 'issued',
  config_epoch bigint NOT NULL DEFAULT 0,
  membership_epoch bigint NOT NULL DEFAULT 0,
  valid_until timestamptz NOT NULL,
  certificate jsonb NOT NULL DEFAULT '{}'::jsonb,
  operation_id text NULL,
  used_at timestamptz NULL,
  settlement_status text NULL,
  settlement_batch_id text NULL,
  settlement_hash text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS wallet_spend_tickets_wallet_idx ON wallet_spend_tickets (wallet_id, valid_until DESC);
CREATE INDEX IF NOT EXISTS wallet_spend_tickets_lease_idx ON wallet_spend_tickets (lease_id);
