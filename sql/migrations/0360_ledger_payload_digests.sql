-- The digest of each ledger row's document, kept with the row: the checksums
-- that relays compare hash it for every row, and reading the document itself
-- (compressed, over 14 kB) for each one made a checksum cost as much as the
-- table. The value is what md5(payload::text) gives, so every hash stays the same.
ALTER TABLE ledger_certificates
  ADD COLUMN IF NOT EXISTS payload_md5 text GENERATED ALWAYS AS (md5(payload::text)) STORED;
ALTER TABLE ledger_applied_txs
  ADD COLUMN IF NOT EXISTS payload_md5 text GENERATED ALWAYS AS (md5(payload::text)) STORED;

-- A certificate is rewritten only by the reconciler's repair (or taken away
-- by an operator): each statement that changed or removed one counts here, so
-- that a checksum kept up to a height knows the rows below it are no longer
-- those it hashed. Inserts do not count; they are seen by the row count.
CREATE TABLE IF NOT EXISTS ledger_certificate_rewrites (
  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  rewrites bigint NOT NULL DEFAULT 0
);
INSERT INTO ledger_certificate_rewrites (singleton, rewrites) VALUES (true, 0) ON CONFLICT DO NOTHING;

CREATE OR REPLACE FUNCTION ledger_certificate_rewritten() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    UPDATE ledger_certificate_rewrites SET rewrites = rewrites + 1;
  ELSIF EXISTS (SELECT 1 FROM changed) THEN
    UPDATE ledger_certificate_rewrites SET rewrites = rewrites + 1;
  END IF;
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS ledger_certificates_updated ON ledger_certificates;
CREATE TRIGGER ledger_certificates_updated AFTER UPDATE ON ledger_certificates
  REFERENCING OLD TABLE AS changed FOR EACH STATEMENT EXECUTE FUNCTION ledger_certificate_rewritten();
DROP TRIGGER IF EXISTS ledger_certificates_deleted ON ledger_certificates;
CREATE TRIGGER ledger_certificates_deleted AFTER DELETE ON ledger_certificates
  REFERENCING OLD TABLE AS changed FOR EACH STATEMENT EXECUTE FUNCTION ledger_certificate_rewritten();
DROP TRIGGER IF EXISTS ledger_certificates_truncated ON ledger_certificates;
CREATE TRIGGER ledger_certificates_truncated AFTER TRUNCATE ON ledger_certificates
  FOR EACH STATEMENT EXECUTE FUNCTION ledger_certificate_rewritten();
