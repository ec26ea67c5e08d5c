-- Per-peer position of the sync event pull, and the events this node could not
-- take as a peer sent them (a payload that differs from the stored one, a
-- projection that refused, or content that does not match its hashes).
CREATE TABLE IF NOT EXISTS relay_sync_checkpoints (
  peer_id text PRIMARY KEY,
  cursor_event_id text NOT NULL DEFAULT '',
  last_event_id text NULL,
  last_sync_at timestamptz NULL,
  lag_events bigint NOT NULL DEFAULT 0,
  lag_seconds bigint NOT NULL DEFAULT 0,
  status text NOT NULL DEFAULT 'idle',
  error_code text NULL,
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS relay_sync_checkpoints_updated_idx ON relay_sync_checkpoints (updated_at DESC);

CREATE TABLE IF NOT EXISTS relay_sync_conflicts (
  conflict_id text PRIMARY KEY,
  event_id text NOT NULL,
  entity_type text NOT NULL DEFAULT '',
  entity_id text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT 'open',
  local_hash text NOT NULL DEFAULT '',
  remote_hash text NOT NULL DEFAULT '',
  reason text NOT NULL DEFAULT '',
  resolution text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  resolved_at timestamptz NULL,
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS relay_sync_conflicts_created_idx ON relay_sync_conflicts (created_at DESC);
CREATE INDEX IF NOT EXISTS relay_sync_conflicts_event_idx ON relay_sync_conflicts (event_id, status);
