-- This node's host and request figures per minute, rolled up into five-minute
-- and hour buckets; all three kept 30 days.
CREATE TABLE IF NOT EXISTS relay_metrics_1m (
  bucket_ts timestamptz NOT NULL,
  node_id text NOT NULL,
  node_url text NOT NULL DEFAULT '',
  cpu_load_percent double precision NOT NULL DEFAULT 0,
  cpu_core_usage_json jsonb NOT NULL DEFAULT '{}'::jsonb,
  ram_used_percent double precision NOT NULL DEFAULT 0,
  disk_used_percent double precision NOT NULL DEFAULT 0,
  network_rx_bytes bigint NOT NULL DEFAULT 0,
  network_tx_bytes bigint NOT NULL DEFAULT 0,
  requests_count bigint NOT NULL DEFAULT 0,
  errors_count bigint NOT NULL DEFAULT 0,
  latency_p95_ms double precision NOT NULL DEFAULT 0,
  db_ping_ms double precision NOT NULL DEFAULT 0,
  sync_lag_sec bigint NOT NULL DEFAULT 0,
  settlement_queue bigint NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (node_id, bucket_ts)
);

CREATE INDEX IF NOT EXISTS relay_metrics_1m_bucket_idx ON relay_metrics_1m (bucket_ts);

-- The roll-ups have the minute table's columns, key and index.
CREATE TABLE IF NOT EXISTS relay_metrics_5m (LIKE relay_metrics_1m INCLUDING ALL);

CREATE TABLE IF NOT EXISTS relay_metrics_1h (LIKE relay_metrics_1m INCLUDING ALL);

-- Each route's request counters since its process started: written when they
-- change or an idle heartbeat is due, one row per hour after a day, gone after 30 days.
CREATE TABLE IF NOT EXISTS relay_route_metric_samples (
  bucket_ts timestamptz NOT NULL,
  process_start_at timestamptz NOT NULL,
  node_id text NOT NULL,
  node_url text NOT NULL DEFAULT '',
  route text NOT NULL,
  method text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT '',
  requests_total bigint NOT NULL DEFAULT 0,
  errors_total bigint NOT NULL DEFAULT 0,
  legacy_fallbacks_total bigint NOT NULL DEFAULT 0,
  mismatches_total bigint NOT NULL DEFAULT 0,
  total_p95_ms double precision NOT NULL DEFAULT 0,
  handler_p95_ms double precision NOT NULL DEFAULT 0,
  db_acquire_p95_ms double precision NOT NULL DEFAULT 0,
  db_p95_ms double precision NOT NULL DEFAULT 0,
  pq_p95_ms double precision NOT NULL DEFAULT 0,
  queue_p95_ms double precision NOT NULL DEFAULT 0,
  response_write_p95_ms double precision NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (node_id, process_start_at, route, bucket_ts)
);

CREATE INDEX IF NOT EXISTS relay_route_metric_samples_bucket_idx ON relay_route_metric_samples (bucket_ts);
