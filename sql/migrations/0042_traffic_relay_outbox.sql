-- Settlement events waiting to be written to the event logs. Producers insert
-- a row per event; the outbox worker of every process claims pending rows in id
-- order, hands them over and marks them processed.
CREATE TABLE IF NOT EXISTS relay_outbox (
  id bigserial PRIMARY KEY,
  stream text NOT NULL,
  aggregate_id text NOT NULL DEFAULT '',
  event_type text NOT NULL DEFAULT '',
  payload_hash text NOT NULL,
  payload_json jsonb NOT NULL DEFAULT '{}'::jsonb,
  processed_at timestamptz NULL,
  locked_until timestamptz NULL,
  attempts integer NOT NULL DEFAULT 0,
  last_error text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT relay_outbox_stream_payload_hash_key UNIQUE (stream, payload_hash)
);

-- The claim reads the pending rows of one stream in id order.
CREATE INDEX IF NOT EXISTS relay_outbox_pending_idx
  ON relay_outbox (stream, id) WHERE processed_at IS NULL;
