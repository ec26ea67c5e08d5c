-- What this node last observed of each relay: reachability, versions, ledger
-- tip and updater state. last_seen_at is the last time the relay answered well.
CREATE TABLE IF NOT EXISTS relay_sync_peer_state (
  peer_id text PRIMARY KEY,
  base_url text NOT NULL DEFAULT '',
  wallet_id wallet_id_32 NULL,
  last_ping_at timestamptz NULL,
  last_ping_rtt_ms bigint NULL,
  last_ping_status text NULL,
  last_seen_at timestamptz NULL,
  version text NULL,
  commit text NULL,
  package_version text NULL,
  schema_version bigint NULL,
  protocol_version text NULL,
  crypto_profile text NULL,
  verify_status text NULL,
  ledger_height bigint NULL,
  ledger_hash text NULL,
  updater_status text NULL,
  last_error text NULL,
  updated_at timestamptz NOT NULL DEFAULT now()
);
