-- Outbound peer calls: the last state of every recorded or failed call (one row
-- per queue key, for operators and the retention task; nothing re-sends from
-- here), and the circuit of each (peer, route group) as it stood after its
-- last failed or recorded call (written, never read back).
CREATE TABLE IF NOT EXISTS relay_outbound_queue (
  queue_key text PRIMARY KEY,
  target_base_url text NOT NULL,
  request_class text NOT NULL,
  route_group text NOT NULL,
  method text NOT NULL,
  path text NOT NULL,
  idempotency_key text NULL,
  payload_hash text NOT NULL,
  status text NOT NULL,
  attempt integer NOT NULL DEFAULT 0,
  next_attempt_at timestamptz NULL,
  last_http_status integer NULL,
  last_error text NULL,
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT relay_outbound_queue_status_check
    CHECK (status IN ('queued', 'running', 'success', 'retry_wait', 'terminal_failed'))
);

CREATE INDEX IF NOT EXISTS relay_outbound_queue_updated_idx ON relay_outbound_queue (updated_at);
CREATE INDEX IF NOT EXISTS relay_outbound_queue_target_idx ON relay_outbound_queue (target_base_url, route_group, status);

CREATE TABLE IF NOT EXISTS relay_peer_circuit_state (
  target_base_url text NOT NULL,
  route_group text NOT NULL,
  consecutive_failures integer NOT NULL DEFAULT 0,
  opened_until timestamptz NULL,
  last_http_status integer NULL,
  last_error text NULL,
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (target_base_url, route_group)
);
