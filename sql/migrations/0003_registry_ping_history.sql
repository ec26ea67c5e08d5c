-- Append-only history of host and peer pings.
CREATE TABLE IF NOT EXISTS zk_server_ping_history (
  id bigserial PRIMARY KEY,
  server_id text NOT NULL,
  server_type text NOT NULL,
  ping_date date NOT NULL DEFAULT CURRENT_DATE,
  ping_time timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
  is_online integer NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS zk_server_ping_history_server_day_idx
  ON zk_server_ping_history (server_id, ping_date);
