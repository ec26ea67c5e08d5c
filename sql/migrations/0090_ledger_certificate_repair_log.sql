-- One row per projection rewrite of the certificate reconciler: the height,
-- the certificate and payload it had and the ones the applied evidence gave.
CREATE TABLE IF NOT EXISTS ledger_certificate_repair_log (
  id bigserial PRIMARY KEY,
  ledger_height bigint NOT NULL,
  old_certificate_hash text NULL,
  new_certificate_hash text NOT NULL,
  old_payload_hash text NULL,
  new_payload_hash text NOT NULL,
  reason text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT ledger_certificate_repair_log_height_new_key UNIQUE (ledger_height, new_certificate_hash, new_payload_hash)
);
