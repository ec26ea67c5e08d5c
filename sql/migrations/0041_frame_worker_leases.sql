-- One row per single-instance background work: the process that runs it until
-- lease_until. Every process sharing the database asks here before a cycle.
CREATE TABLE IF NOT EXISTS relay_background_worker_leases (
  worker_name text PRIMARY KEY,
  holder text NOT NULL,
  lease_until timestamptz NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT now()
);
