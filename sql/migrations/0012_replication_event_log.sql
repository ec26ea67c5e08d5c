-- The network event log (second replication channel) and this node's per-peer,
-- per-domain heads. Governance writes its protocol events here inside the
-- system-chain append transaction.
CREATE TABLE IF NOT EXISTS relay_event_log (
  event_id bigserial PRIMARY KEY,
  event_hash text NOT NULL,
  event_domain text NOT NULL,
  source_peer_id text NULL,
  source_relay_url text NULL,
  operation_id text NULL,
  lifecycle_state text NULL,
  config_epoch bigint NULL,
  membership_epoch bigint NOT NULL DEFAULT 0,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  payload_hash text NOT NULL DEFAULT '',
  received_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT relay_event_log_event_hash_key UNIQUE (event_hash)
);

CREATE INDEX IF NOT EXISTS relay_event_log_domain_idx ON relay_event_log (event_domain, event_id);
CREATE INDEX IF NOT EXISTS relay_event_log_source_idx ON relay_event_log (source_peer_id, event_domain, event_id);
CREATE INDEX IF NOT EXISTS relay_event_log_operation_idx ON relay_event_log (operation_id, event_id);
CREATE INDEX IF NOT EXISTS relay_event_log_received_idx ON relay_event_log (received_at);

CREATE TABLE IF NOT EXISTS relay_event_heads (
  peer_id text NOT NULL,
  event_domain text NOT NULL,
  last_event_id bigint NOT NULL DEFAULT 0,
  last_event_hash text NULL,
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (peer_id, event_domain)
);
