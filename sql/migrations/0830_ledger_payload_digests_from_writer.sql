-- The digest of a ledger row's document may come with the row: the node that
-- writes a certificate has built its text and can hash it, where turning a
-- stored document back into text for the digest cost the one connection that
-- applies certified groups about 60 us a row once certificates carry
-- post-quantum signatures. A row that comes without one gets it here, and a
-- changed document always gets it again here, so the value stays what
-- md5(payload::text) gives and every checksum hashes the same.
ALTER TABLE ledger_certificates ALTER COLUMN payload_md5 DROP EXPRESSION IF EXISTS;
ALTER TABLE ledger_applied_txs ALTER COLUMN payload_md5 DROP EXPRESSION IF EXISTS;

CREATE OR REPLACE FUNCTION ledger_payload_md5_fill() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  NEW.payload_md5 := md5(NEW.payload::text);
  RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS ledger_certificates_payload_md5_missing ON ledger_certificates;
CREATE TRIGGER ledger_certificates_payload_md5_missing BEFORE INSERT ON ledger_certificates
  FOR EACH ROW WHEN (NEW.payload_md5 IS NULL) EXECUTE FUNCTION ledger_payload_md5_fill();
DROP TRIGGER IF EXISTS ledger_certificates_payload_md5_changed ON ledger_certificates;
CREATE TRIGGER ledger_certificates_payload_md5_changed BEFORE UPDATE OF payload, payload_md5 ON ledger_certificates
  FOR EACH ROW EXECUTE FUNCTION ledger_payload_md5_fill();
DROP TRIGGER IF EXISTS ledger_applied_txs_payload_md5_missing ON ledger_applied_txs;
CREATE TRIGGER ledger_applied_txs_payload_md5_missing BEFORE INSERT ON ledger_applied_txs
  FOR EACH ROW WHEN (NEW.payload_md5 IS NULL) EXECUTE FUNCTION ledger_payload_md5_fill();
DROP TRIGGER IF EXISTS ledger_applied_txs_payload_md5_changed ON ledger_applied_txs;
CREATE TRIGGER ledger_applied_txs_payload_md5_changed BEFORE UPDATE OF payload, payload_md5 ON ledger_applied_txs
  FOR EACH ROW EXECUTE FUNCTION ledger_payload_md5_fill();
