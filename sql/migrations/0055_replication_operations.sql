-- Operations this node accepted on behalf of a wallet (identity registrations,
-- spend-ticket uses, operations handed over by peers), one row per operation
-- id. They travel to the other relays as network events of domain "operation".
CREATE TABLE IF NOT EXISTS relay_operations (
  operation_id text PRIMARY KEY,
  origin_peer_id text NOT NULL,
  origin_relay_url text NULL,
  wallet_id text NULL,
  operation_type text NOT NULL DEFAULT 'unknown',
  idempotency_key text NULL,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  payload_hash text NOT NULL DEFAULT '',
  config_epoch bigint NOT NULL DEFAULT 0,
  membership_epoch bigint NOT NULL DEFAULT 0,
  lifecycle_state text NOT NULL DEFAULT 'accepted_pending',
  commit_level text NOT NULL DEFAULT 'instant',
  last_error text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
