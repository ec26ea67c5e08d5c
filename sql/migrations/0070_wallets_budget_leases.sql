-- Session budget leases: a part of a wallet's spendable balance set aside for
-- spend tickets, written by the relay that opens the budget. Open leases
-- (shadow, active, issued, not expired) count against the spendable balance.
CREATE TABLE IF NOT EXISTS wallet_budget_leases (
  lease_id text PRIMARY KEY,
  wallet_id varchar(64) NOT NULL,
  wallet_shard integer NOT NULL DEFAULT 0,
  membership_epoch bigint NOT NULL DEFAULT 0,
  issued_to_relay text NOT NULL DEFAULT '',
  amount_limit_units numeric NOT NULL CHECK (amount_limit_units > 0 AND amount_limit_units = trunc(amount_limit_units)),
  amount_used_units numeric NOT NULL DEFAULT 0
    CHECK (amount_used_units >= 0 AND amount_used_units <= amount_limit_units),
  allowed_ops jsonb NOT NULL DEFAULT '[]'::jsonb,
  status text NOT NULL DEFAULT 'shadow',
  valid_from timestamptz NOT NULL DEFAULT now(),
  valid_until timestamptz NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS wallet_budget_leases_wallet_idx ON wallet_budget_leases (wallet_id, valid_until DESC);
CREATE INDEX IF NOT EXISTS wallet_budget_leases_open_idx ON wallet_budget_leases (valid_until)
  WHERE status IN ('shadow', 'active', 'issued');

-- Debits of a wallet still waiting for the ledger; nothing in the node writes
-- them, the spendable balance only subtracts them.
CREATE TABLE IF NOT EXISTS wallet_pending_debits (
  debit_id text PRIMARY KEY,
  wallet_id varchar(64) NOT NULL,
  amount_units numeric NOT NULL DEFAULT 0,
  status text NOT NULL DEFAULT 'pending',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS wallet_pending_debits_wallet_idx ON wallet_pending_debits (wallet_id, status);

-- A per-wallet reserve floor that replaces the configured one; read only.
CREATE TABLE IF NOT EXISTS wallet_spend_fences (
  wallet_id varchar(64) PRIMARY KEY,
  reserve_floor_units numeric NULL,
  updated_at timestamptz NOT NULL DEFAULT now()
);
