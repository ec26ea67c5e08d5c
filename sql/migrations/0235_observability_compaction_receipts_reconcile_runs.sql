-- One receipt per compacted batch of sync events: what the batch removed and
-- the hash over its event ids and payload hashes.
CREATE TABLE IF NOT EXISTS relay_sync_compaction_receipts (
  id bigserial PRIMARY KEY,
  compacted_before timestamptz NOT NULL,
  first_occurred_at timestamptz NOT NULL,
  last_occurred_at timestamptz NOT NULL,
  first_event_id text NOT NULL,
  last_event_id text NOT NULL,
  event_count integer NOT NULL,
  batch_hash text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);

-- Reconcile runs that peers and the operator tool ask for or report. Rows are
-- rate-limited per peer and pruned by the operational retention.
CREATE TABLE IF NOT EXISTS relay_reconcile_runs (
  run_id text PRIMARY KEY,
  requested_by_peer_id text NOT NULL,
  reported_by_peer_id text NULL,
  dry_run boolean NOT NULL DEFAULT true,
  status text NOT NULL,
  summary_json jsonb NOT NULL DEFAULT '{}'::jsonb,
  finished_at timestamptz NULL,
  last_error text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS relay_reconcile_runs_requester_idx ON relay_reconcile_runs (requested_by_peer_id, updated_at);
CREATE INDEX IF NOT EXISTS relay_reconcile_runs_reporter_idx ON relay_reconcile_runs (reported_by_peer_id, updated_at);
CREATE INDEX IF NOT EXISTS relay_reconcile_runs_updated_idx ON relay_reconcile_runs (updated_at);
