-- Each write of an applied transaction draws a number from one sequence and
-- notes the clock after it, so that its checksum rereads only the rows written
-- since its last computation: a number drawn before the oldest transaction
-- still running began belongs to a transaction that has ended. Rows from
-- before carry none and are read by the first computation of each process.
CREATE SEQUENCE IF NOT EXISTS ledger_applied_txs_change_seq;
-- Added without a default first, so that the rows there are keep a null and
-- the table is not rewritten; new rows take their number from the default.
ALTER TABLE ledger_applied_txs ADD COLUMN IF NOT EXISTS change_seq bigint;
ALTER TABLE ledger_applied_txs ALTER COLUMN change_seq SET DEFAULT nextval('ledger_applied_txs_change_seq');
ALTER TABLE ledger_applied_txs ADD COLUMN IF NOT EXISTS changed_at timestamptz;

CREATE OR REPLACE FUNCTION ledger_applied_txs_stamp_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  -- The clock after the number was drawn (by the default on insert).
  IF TG_OP = 'UPDATE' THEN
    NEW.change_seq := nextval('ledger_applied_txs_change_seq');
  END IF;
  NEW.changed_at := clock_timestamp();
  RETURN NEW;
END
$$;
DROP TRIGGER IF EXISTS ledger_applied_txs_changed ON ledger_applied_txs;
CREATE TRIGGER ledger_applied_txs_changed BEFORE INSERT OR UPDATE ON ledger_applied_txs
  FOR EACH ROW EXECUTE FUNCTION ledger_applied_txs_stamp_change();
CREATE INDEX IF NOT EXISTS ledger_applied_txs_change_seq_idx ON ledger_applied_txs (change_seq);

-- Statements that removed applied transactions: a kept checksum state then
-- starts again from the whole table.
CREATE TABLE IF NOT EXISTS ledger_applied_tx_removals (
  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  removals bigint NOT NULL DEFAULT 0
);
INSERT INTO ledger_applied_tx_removals (singleton, removals) VALUES (true, 0) ON CONFLICT DO NOTHING;

CREATE OR REPLACE FUNCTION ledger_applied_tx_removed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    UPDATE ledger_applied_tx_removals SET removals = removals + 1;
  ELSIF EXISTS (SELECT 1 FROM removed) THEN
    UPDATE ledger_applied_tx_removals SET removals = removals + 1;
  END IF;
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS ledger_applied_txs_deleted ON ledger_applied_txs;
CREATE TRIGGER ledger_applied_txs_deleted AFTER DELETE ON ledger_applied_txs
  REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION ledger_applied_tx_removed();
DROP TRIGGER IF EXISTS ledger_applied_txs_truncated ON ledger_applied_txs;
CREATE TRIGGER ledger_applied_txs_truncated AFTER TRUNCATE ON ledger_applied_txs
  FOR EACH STATEMENT EXECUTE FUNCTION ledger_applied_tx_removed();
