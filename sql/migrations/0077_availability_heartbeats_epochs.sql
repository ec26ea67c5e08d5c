-- Signed node heartbeats as each relay received them (not replicated), the
-- daily availability of every node, and the storage-lease reward epochs with
-- their payout intents. Governance reads the finalized availability scores
-- for the electorate; the availability area writes all four.
CREATE TABLE IF NOT EXISTS network_node_heartbeats (
  heartbeat_id text PRIMARY KEY,
  node_id text NOT NULL,
  node_type text NOT NULL,
  owner_wallet_id text NULL,
  node_wallet_id text NOT NULL,
  reported_at timestamptz NOT NULL,
  observed_at timestamptz NOT NULL,
  status text NOT NULL,
  source text NOT NULL,
  signature_status text NOT NULL,
  signature_algorithm text NULL,
  signature text NULL,
  protocol_version text NULL,
  crypto_profile text NULL,
  base_url text NULL,
  latency_ms bigint NOT NULL DEFAULT 0,
  raw_payload_hash text NOT NULL,
  error_code text NULL,
  error_message text NULL,
  metadata_json jsonb NOT NULL DEFAULT '{}'::jsonb
);

-- Lists newest first, per node and per day.
CREATE INDEX IF NOT EXISTS network_node_heartbeats_node_observed_idx
  ON network_node_heartbeats (node_id, observed_at DESC);
CREATE INDEX IF NOT EXISTS network_node_heartbeats_observed_idx
  ON network_node_heartbeats (observed_at DESC, heartbeat_id);

CREATE TABLE IF NOT EXISTS network_availability_epochs (
  epoch_day date NOT NULL,
  node_id text NOT NULL,
  node_type text NOT NULL,
  node_wallet_id text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT 'draft',
  heartbeat_count bigint NOT NULL DEFAULT 0,
  uptime_seconds bigint NOT NULL DEFAULT 0,
  degraded_seconds bigint NOT NULL DEFAULT 0,
  downtime_seconds bigint NOT NULL DEFAULT 0,
  score_ppm bigint NOT NULL DEFAULT 0 CHECK (score_ppm BETWEEN 0 AND 1000000),
  expected_interval_seconds bigint NOT NULL DEFAULT 0,
  max_gap_seconds bigint NOT NULL DEFAULT 0,
  source text NOT NULL DEFAULT '',
  finalized_at timestamptz NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (epoch_day, node_id)
);

-- The latest finalized day of a node.
CREATE INDEX IF NOT EXISTS network_availability_epochs_node_day_idx
  ON network_availability_epochs (node_id, epoch_day DESC, updated_at DESC) WHERE status = 'finalized';

CREATE TABLE IF NOT EXISTS storage_lease_reward_epochs (
  epoch_day date NOT NULL,
  pool_type text NOT NULL,
  reward_epoch_id text NOT NULL,
  status text NOT NULL,
  eligibility_status text NULL,
  billing_source text NOT NULL DEFAULT '',
  settings_revision bigint NOT NULL DEFAULT 0,
  settings_hash text NULL,
  billable_block_days numeric NOT NULL DEFAULT 0,
  storage_lease_block_day_units numeric NOT NULL DEFAULT 0,
  total_pool_units numeric NOT NULL DEFAULT 0,
  relay_pool_units numeric NOT NULL DEFAULT 0,
  storage_pool_units numeric NOT NULL DEFAULT 0,
  relay_participant_count integer NOT NULL DEFAULT 0,
  storage_participant_count integer NOT NULL DEFAULT 0,
  payout_intent_count integer NOT NULL DEFAULT 0,
  finalized_at timestamptz NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (epoch_day, pool_type)
);

CREATE TABLE IF NOT EXISTS storage_lease_payout_intents (
  intent_id text NOT NULL,
  epoch_day date NOT NULL,
  pool_type text NOT NULL,
  node_id text NOT NULL,
  node_type text NOT NULL,
  node_wallet_id text NOT NULL,
  amount_units numeric NOT NULL DEFAULT 0,
  score_ppm bigint NOT NULL DEFAULT 0,
  status text NOT NULL,
  settlement_status text NOT NULL,
  settlement_reference text NULL,
  error_code text NULL,
  error_message text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (epoch_day, pool_type, node_id)
);

CREATE UNIQUE INDEX IF NOT EXISTS storage_lease_payout_intents_intent_idx
  ON storage_lease_payout_intents (intent_id);
