-- One verified resource sample per node and minute, kept 31 days.
CREATE TABLE IF NOT EXISTS network_resource_metrics_1m (
  bucket_ts timestamptz NOT NULL,
  node_id text NOT NULL,
  node_type text NOT NULL,
  node_url text NOT NULL DEFAULT '',
  observed_at timestamptz NOT NULL,
  cpu_usage_percent double precision NULL,
  cpu_queue_percent double precision NULL,
  ram_used_percent double precision NULL,
  disk_used_percent double precision NULL,
  network_rx_bytes bigint NULL,
  network_tx_bytes bigint NULL,
  sample_source text NOT NULL DEFAULT 'unknown',
  verified boolean NOT NULL DEFAULT TRUE,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (node_id, bucket_ts)
);

CREATE INDEX IF NOT EXISTS network_resource_metrics_1m_bucket_idx ON network_resource_metrics_1m (bucket_ts);
