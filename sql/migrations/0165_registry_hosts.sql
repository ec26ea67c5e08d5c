-- The legacy host directory: one row per host that announced itself by
-- keep-alive, keyed by the URL text it sent.
CREATE TABLE IF NOT EXISTS hosts (
  domain text PRIMARY KEY,
  wss text NULL,
  wallet_id text NULL,
  protocol_version integer NOT NULL DEFAULT 0,
  package_version text NULL,
  build_commit text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  last_active timestamptz NOT NULL DEFAULT now()
);

-- The directory lists the most recently active hosts first.
CREATE INDEX IF NOT EXISTS hosts_last_active_idx ON hosts (last_active DESC);
