-- The records certified apply writes beside the money rows: the intent of each
-- transfer, its short-lived mempool entry, the round, batch and votes of its
-- certificate, the applied transaction and apply log, and the idempotency key
-- that makes a transfer apply at most once.
CREATE TABLE IF NOT EXISTS ledger_intents (
  intent_id text PRIMARY KEY,
  operation text NOT NULL,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  status text NOT NULL,
  accepted_by_peer text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

-- Inserted and deleted again in the transaction of a certified transfer.
CREATE TABLE IF NOT EXISTS ledger_mempool (
  intent_id text PRIMARY KEY,
  priority integer NOT NULL DEFAULT 0,
  payload_hash text NOT NULL,
  first_seen_at timestamptz NOT NULL DEFAULT now(),
  last_seen_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS ledger_rounds (
  round_id text PRIMARY KEY,
  proposer_peer_id text NULL,
  ledger_height bigint NOT NULL,
  proposal_hash text NOT NULL,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  status text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS ledger_votes (
  round_id text NOT NULL,
  peer_id text NOT NULL,
  vote text NOT NULL DEFAULT 'approve',
  signature text NULL,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT ledger_votes_round_peer_key UNIQUE (round_id, peer_id)
);

CREATE TABLE IF NOT EXISTS ledger_batches (
  batch_id text PRIMARY KEY,
  shard_id integer NOT NULL DEFAULT 0,
  membership_epoch bigint NOT NULL DEFAULT 0,
  ledger_height bigint NOT NULL,
  batch_hash text NOT NULL,
  prev_ledger_hash text NULL,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  status text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS ledger_batch_votes (
  batch_id text NOT NULL,
  peer_id text NOT NULL,
  vote text NOT NULL DEFAULT 'approve',
  signature text NULL,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT ledger_batch_votes_batch_peer_key UNIQUE (batch_id, peer_id)
);

-- One row per applied transfer, keyed by its tx hash text (lower-case hex).
CREATE TABLE IF NOT EXISTS ledger_applied_txs (
  tx_hash text PRIMARY KEY,
  ledger_height bigint NOT NULL,
  certificate_hash text NOT NULL,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  applied_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS ledger_applied_txs_height_idx ON ledger_applied_txs (ledger_height);

CREATE TABLE IF NOT EXISTS ledger_apply_log (
  id bigserial PRIMARY KEY,
  ledger_height bigint NOT NULL,
  certificate_hash text NOT NULL,
  apply_status text NOT NULL,
  payload jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT ledger_apply_log_height_hash_key UNIQUE (ledger_height, certificate_hash)
);

-- "pending" only inside the transaction that applies the key.
CREATE TABLE IF NOT EXISTS ledger_idempotency_keys (
  idempotency_key text PRIMARY KEY,
  intent_id text NOT NULL,
  payload_hash text NOT NULL,
  status text NOT NULL,
  ledger_height bigint NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

-- Never holds a row. Certified apply locks it as the first statement of its
-- transaction, before the transaction's snapshot is taken: every certified
-- transfer rewrites the same rows (circulation total, cache state, the
-- certificate tip), so transfers that overlapped would fail one another as
-- serialization conflicts; waiting here first makes them queue instead.
CREATE TABLE IF NOT EXISTS ledger_height_queue (
  id integer PRIMARY KEY
);

-- Refuses to let a stored certificate change: a row at the height whose hash
-- or document differs is an error, which aborts the caller's transaction.
CREATE OR REPLACE FUNCTION ledger_certificate_must_match(h bigint, hash text, doc jsonb) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM ledger_certificates
              WHERE ledger_height = h AND (certificate_hash <> hash OR payload <> doc)) THEN
    RAISE EXCEPTION USING ERRCODE = 'P0001', MESSAGE = format('ledger certificate conflict at height %s', h);
  END IF;
END
$$;
