-- The network protocol configuration: proposed and activated configurations,
-- the peers' votes on them, the single active pointer and the relay membership
-- epochs that activations record.
CREATE TABLE IF NOT EXISTS network_config_records (
  config_epoch bigint NOT NULL,
  config_hash text NOT NULL,
  parent_config_hash text NULL,
  proposed_by_peer text NOT NULL DEFAULT '',
  proposal_payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  policy_json jsonb NOT NULL DEFAULT '{}'::jsonb,
  membership_json jsonb NOT NULL DEFAULT '{}'::jsonb,
  signature text NULL,
  status text NOT NULL DEFAULT 'proposed',
  proposed_at timestamptz NOT NULL DEFAULT now(),
  activated_at timestamptz NULL,
  activation_certificate jsonb NULL,
  CONSTRAINT network_config_records_epoch_key UNIQUE (config_epoch)
);

CREATE TABLE IF NOT EXISTS network_config_votes (
  config_epoch bigint NOT NULL,
  peer_id text NOT NULL,
  vote text NOT NULL DEFAULT 'approve',
  signature text NULL,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT network_config_votes_epoch_peer_key UNIQUE (config_epoch, peer_id)
);

CREATE TABLE IF NOT EXISTS network_config_active (
  singleton boolean NOT NULL DEFAULT true CHECK (singleton),
  config_epoch bigint NOT NULL,
  config_hash text NOT NULL,
  activated_by_peer text NOT NULL DEFAULT '',
  activation_certificate jsonb NOT NULL DEFAULT '{}'::jsonb,
  activated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT network_config_active_singleton_key UNIQUE (singleton)
);

CREATE TABLE IF NOT EXISTS network_membership_epochs (
  epoch_id bigserial PRIMARY KEY,
  membership_hash text NOT NULL,
  members jsonb NOT NULL DEFAULT '[]'::jsonb,
  active_relays jsonb NOT NULL DEFAULT '[]'::jsonb,
  active_relays_json jsonb NOT NULL DEFAULT '[]'::jsonb,
  quorum_required integer NOT NULL DEFAULT 1,
  status text NOT NULL DEFAULT 'active',
  membership_epoch bigint NULL,
  sync_relays_json jsonb NOT NULL DEFAULT '[]'::jsonb,
  financial_validators_json jsonb NOT NULL DEFAULT '[]'::jsonb,
  storage_hosts_policy_json jsonb NOT NULL DEFAULT '{}'::jsonb,
  quorum_policy_json jsonb NOT NULL DEFAULT '{}'::jsonb,
  config_epoch bigint NULL,
  config_hash text NULL,
  effective_at timestamptz NOT NULL DEFAULT now(),
  created_at timestamptz NOT NULL DEFAULT now(),
  activated_at timestamptz NULL,
  CONSTRAINT network_membership_epochs_hash_key UNIQUE (membership_hash)
);

-- The membership snapshot reads the newest active epoch.
CREATE INDEX IF NOT EXISTS network_membership_epochs_status_effective_idx
  ON network_membership_epochs (status, effective_at DESC);
