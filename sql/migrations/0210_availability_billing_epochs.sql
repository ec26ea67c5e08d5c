-- The storage-lease billing epoch of each UTC day and its charge per coupon,
-- discovered from this node's coupon billing history. An epoch and its charges
-- are written together, once: the stored epoch is the day's for good.
CREATE TABLE IF NOT EXISTS storage_lease_billing_epochs (
  billing_epoch_id text NOT NULL,
  epoch_day date NOT NULL UNIQUE,
  settings_revision bigint NOT NULL DEFAULT 0,
  settings_hash text NULL,
  storage_lease_block_day_units numeric NOT NULL DEFAULT 0,
  source text NOT NULL,
  status text NOT NULL,
  billable_block_days numeric NOT NULL DEFAULT 0,
  paid_block_days numeric NOT NULL DEFAULT 0,
  unpaid_block_days numeric NOT NULL DEFAULT 0,
  total_due_units numeric NOT NULL DEFAULT 0,
  total_charged_units numeric NOT NULL DEFAULT 0,
  storage_lease_escrow_wallet text NULL,
  settlement_status text NOT NULL,
  error_code text NULL,
  error_message text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  finalized_at timestamptz NULL
);

CREATE TABLE IF NOT EXISTS storage_lease_daily_charges (
  charge_id text NOT NULL UNIQUE,
  billing_epoch_id text NOT NULL,
  epoch_day date NOT NULL,
  zk_id text NOT NULL,
  coupon_id text NOT NULL,
  block_id text NULL,
  block_days numeric NOT NULL DEFAULT 1,
  owner_wallet_id text NULL,
  status text NOT NULL,
  price_units numeric NOT NULL DEFAULT 0,
  charged_units numeric NOT NULL DEFAULT 0,
  settings_hash text NULL,
  source text NOT NULL,
  source_ref text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  charged_at timestamptz NULL
);

-- Lists by day (newest first), then coupon.
CREATE INDEX IF NOT EXISTS storage_lease_daily_charges_day_idx
  ON storage_lease_daily_charges (epoch_day DESC, zk_id, block_id, charge_id);
CREATE INDEX IF NOT EXISTS storage_lease_daily_charges_coupon_idx
  ON storage_lease_daily_charges (coupon_id);
