-- The reported time of the latest heartbeat that changed a row: a reused
-- heartbeat id refreshes its row only with a newer signed report, so a
-- captured heartbeat replayed later keeps nothing alive.
ALTER TABLE network_node_heartbeats ADD COLUMN IF NOT EXISTS last_reported_at timestamptz NULL;
