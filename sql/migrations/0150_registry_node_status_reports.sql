-- The reported_at of the last status report each node had accepted here, so a
-- captured signed report cannot be sent again: a report counts only when it is
-- newer. Local to the relay that takes registry mutations; not replicated.
CREATE TABLE IF NOT EXISTS network_node_status_reports (
  node_id text PRIMARY KEY,
  reported_at bigint NOT NULL,
  accepted_at timestamptz NOT NULL DEFAULT now()
);
