-- Sampled history of network event anti-entropy runs, newest first by
-- started_at; the operational retention deletes rows older than 7 days.
CREATE TABLE IF NOT EXISTS relay_anti_entropy_runs (
  run_id bigserial PRIMARY KEY,
  peer_id text NULL,
  peer_url text NOT NULL DEFAULT '',
  dry_run boolean NOT NULL DEFAULT false,
  status text NOT NULL,
  pulled_events bigint NOT NULL DEFAULT 0,
  applied_events bigint NOT NULL DEFAULT 0,
  conflicts bigint NOT NULL DEFAULT 0,
  started_at timestamptz NOT NULL DEFAULT now(),
  finished_at timestamptz NULL,
  details jsonb NOT NULL DEFAULT '{}'::jsonb
);

CREATE INDEX IF NOT EXISTS relay_anti_entropy_runs_started_idx ON relay_anti_entropy_runs (started_at DESC);
