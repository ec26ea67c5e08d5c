-- Per checksum domain and relay: the row count and hash that relay computed
-- over the domain's tables, and when it computed them.
CREATE TABLE IF NOT EXISTS relay_sync_checksums (
  domain text NOT NULL,
  peer_id text NOT NULL,
  row_count bigint NOT NULL DEFAULT 0,
  data_hash text NOT NULL DEFAULT '',
  max_updated_at timestamptz NULL,
  calculated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (domain, peer_id)
);

-- Per directed relay pair: how far the target is behind the source, as this
-- node last measured it, and the replication positions between them.
CREATE TABLE IF NOT EXISTS relay_sync_cursors (
  source_peer_id text NOT NULL,
  target_peer_id text NOT NULL,
  last_sent_seq bigint NOT NULL DEFAULT 0,
  last_acked_seq bigint NOT NULL DEFAULT 0,
  last_received_seq bigint NOT NULL DEFAULT 0,
  last_applied_seq bigint NOT NULL DEFAULT 0,
  last_wave_id text NULL,
  last_ack_wave_id text NULL,
  lag_events bigint NOT NULL DEFAULT 0,
  lag_seconds bigint NOT NULL DEFAULT 0,
  pending_events bigint NOT NULL DEFAULT 0,
  failed_events bigint NOT NULL DEFAULT 0,
  retry_count bigint NOT NULL DEFAULT 0,
  last_error text NULL,
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (source_peer_id, target_peer_id)
);
