-- Network services, ownership challenges and blocklist tombstones of the
-- network registry, one row per record. Times are timestamps here and Unix
-- seconds in the records read from them.
CREATE TABLE IF NOT EXISTS network_services (
  service_id text PRIMARY KEY,
  owner_wallet_id text NOT NULL,
  service_wallet_id text NOT NULL,
  service_type text NOT NULL,
  base_url text NOT NULL,
  public_metadata_json jsonb NOT NULL DEFAULT '{}'::jsonb,
  sign_pubkey text NOT NULL,
  tls_cert_fingerprint text NULL,
  capabilities_json jsonb NOT NULL DEFAULT '[]'::jsonb,
  status text NOT NULL DEFAULT 'pending',
  join_fee_units text NOT NULL DEFAULT '0',
  join_fee_status text NOT NULL DEFAULT 'locked',
  join_fee_tx_hash text NULL,
  challenge_status text NOT NULL DEFAULT 'pending',
  approved_vote_id text NULL,
  system_entry_hash text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  approved_at timestamptz NULL
);

CREATE INDEX IF NOT EXISTS network_services_type_status_created_idx
  ON network_services (service_type, status, created_at DESC, service_id);

-- Signer look-ups by the service's own wallet.
CREATE INDEX IF NOT EXISTS network_services_service_wallet_idx
  ON network_services (service_wallet_id);

CREATE TABLE IF NOT EXISTS network_registry_challenges (
  challenge_id text PRIMARY KEY,
  target_type text NOT NULL,
  target_id text NOT NULL,
  challenge_token text NOT NULL,
  http_url text NULL,
  dns_name text NULL,
  expected_dns_value text NULL,
  status text NOT NULL DEFAULT 'pending',
  created_at timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz NOT NULL,
  verified_at timestamptz NULL,
  error_code text NULL,
  error_message text NULL
);

-- The latest challenge of a target.
CREATE INDEX IF NOT EXISTS network_registry_challenges_target_idx
  ON network_registry_challenges (target_type, target_id, created_at DESC);

CREATE TABLE IF NOT EXISTS network_blocklist_tombstones (
  tombstone_id text PRIMARY KEY,
  target_type text NOT NULL,
  target_id text NOT NULL,
  action text NOT NULL,
  reason_code text NOT NULL,
  status text NOT NULL,
  delete_payload boolean NOT NULL DEFAULT false,
  block_future_interaction boolean NOT NULL DEFAULT false,
  vote_id text NULL,
  system_entry_hash text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  applied_at timestamptz NULL
);

CREATE INDEX IF NOT EXISTS network_blocklist_tombstones_target_idx
  ON network_blocklist_tombstones (target_type, target_id, created_at DESC);
