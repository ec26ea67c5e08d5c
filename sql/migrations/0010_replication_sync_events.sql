-- The sync event log: one row per change of replicated state, written in the
-- same transaction as the change. Peers export and apply it in
-- (occurred_at, event_id) order.
CREATE TABLE IF NOT EXISTS relay_sync_events (
  event_id text PRIMARY KEY,
  event_type text NOT NULL,
  entity_type text NOT NULL,
  entity_id text NOT NULL,
  occurred_at timestamptz NOT NULL DEFAULT now(),
  payload_canonical_json jsonb NOT NULL DEFAULT '{}'::jsonb,
  payload_hash text NOT NULL,
  origin_node_id text NOT NULL,
  origin_signature text NOT NULL,
  schema_version integer NOT NULL DEFAULT 1,
  applied_at timestamptz NULL
);

CREATE INDEX IF NOT EXISTS relay_sync_events_occurred_idx
  ON relay_sync_events (occurred_at, event_id);
CREATE INDEX IF NOT EXISTS relay_sync_events_type_entity_idx
  ON relay_sync_events (event_type, entity_type, entity_id);
