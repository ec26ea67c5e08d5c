-- Replicated system-chain entries that arrived before the entry they link to.
-- Each waits here, with the id of the event that carried it, until its
-- predecessor is stored; the projection of that predecessor then stores it in
-- the same transaction. The projection bounds the table in rows and age.
CREATE TABLE IF NOT EXISTS system_chain_pending_entries (
  entry_hash text PRIMARY KEY,
  chain_id text NOT NULL,
  revision bigint NOT NULL CHECK (revision > 1),
  prev_entry_hash text NOT NULL,
  event_id text NOT NULL DEFAULT '',
  entry_json jsonb NOT NULL,
  received_at timestamptz NOT NULL DEFAULT now()
);

-- The entries waiting for one stored entry.
CREATE INDEX IF NOT EXISTS system_chain_pending_entries_prev_idx
  ON system_chain_pending_entries (chain_id, prev_entry_hash);

-- Expiry takes the oldest.
CREATE INDEX IF NOT EXISTS system_chain_pending_entries_received_idx
  ON system_chain_pending_entries (received_at);
