-- What peer relays hand this node about ledger rounds, shard committees, data
-- availability and updates. These are shadow records: nothing here moves money.

-- Rows the peer routes write into the ledger tables take the defaults: an
-- intent is pending and a round proposed until certified apply takes them up;
-- a peer may propose a round or batch without a height or epoch.
ALTER TABLE ledger_intents ALTER COLUMN status SET DEFAULT 'pending';
ALTER TABLE ledger_rounds ALTER COLUMN status SET DEFAULT 'proposed';
ALTER TABLE ledger_rounds ALTER COLUMN ledger_height DROP NOT NULL;
ALTER TABLE ledger_batches ALTER COLUMN ledger_height DROP NOT NULL;
ALTER TABLE ledger_batches ALTER COLUMN membership_epoch DROP NOT NULL;

-- Idempotency keys that peers name in their intents. Kept apart from
-- ledger_idempotency_keys, which certified apply checks before it moves money:
-- a peer's word about a key must never block the key of a real payment.
CREATE TABLE IF NOT EXISTS ledger_shadow_idempotency_keys (
  idempotency_key text PRIMARY KEY,
  intent_id text NOT NULL,
  payload_hash text NOT NULL,
  status text NOT NULL DEFAULT 'pending',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

-- Committed certificates that did not extend this node's certificate chain (not
-- at the tip + 1, not linked to the tip's hash, or without a verified quorum of
-- the financial validators). Certified apply never reads them; the first row at
-- a height stays.
CREATE TABLE IF NOT EXISTS ledger_shadow_certificates (
  ledger_height bigint PRIMARY KEY,
  round_id text NOT NULL DEFAULT '',
  certificate_hash text NOT NULL,
  committed_by_peer_id text NULL,
  reason text NOT NULL DEFAULT '',
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS ledger_shadow_certificates_hash_idx ON ledger_shadow_certificates (certificate_hash);

-- Per-shard intents of the sharded ledger, and the payload each was last seen with.
CREATE TABLE IF NOT EXISTS shard_mempool (
  ref_id text PRIMARY KEY,
  shard_id integer NOT NULL DEFAULT 0,
  wallet_id text NULL,
  operation text NOT NULL DEFAULT 'unknown',
  payload_hash text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS shard_mempool_shard_idx ON shard_mempool (shard_id, created_at);

CREATE TABLE IF NOT EXISTS shard_mempool_refs (
  ref_id text PRIMARY KEY,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS data_availability_votes (
  block_id text NOT NULL,
  storage_node text NOT NULL,
  entry_hash text NOT NULL DEFAULT '',
  vote text NOT NULL DEFAULT 'available',
  signature text NOT NULL DEFAULT '',
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (block_id, storage_node)
);

CREATE TABLE IF NOT EXISTS data_availability_certificates (
  certificate_id text PRIMARY KEY,
  block_id text NOT NULL DEFAULT '',
  entry_hash text NOT NULL DEFAULT '',
  size_bytes bigint NOT NULL DEFAULT 0,
  storage_nodes jsonb NOT NULL DEFAULT '[]'::jsonb,
  threshold text NOT NULL DEFAULT 'shadow',
  signatures jsonb NOT NULL DEFAULT '[]'::jsonb,
  status text NOT NULL DEFAULT 'shadow',
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS data_availability_certificates_block_idx
  ON data_availability_certificates (block_id, created_at DESC);
CREATE INDEX IF NOT EXISTS data_availability_certificates_created_idx
  ON data_availability_certificates (created_at DESC);

-- One row per delivered update message; repeats are not merged.
CREATE TABLE IF NOT EXISTS relay_update_events (
  id bigserial PRIMARY KEY,
  event_type text NOT NULL,
  peer_id text NOT NULL,
  manifest_sha256 text NOT NULL DEFAULT '',
  manifest_version text NOT NULL DEFAULT '',
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS relay_update_events_peer_idx ON relay_update_events (peer_id, created_at DESC);
