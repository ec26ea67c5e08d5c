-- Each write of a movement draws a number from one sequence and notes the
-- clock after it, so that the movements' checksum rereads only the rows
-- written since its last computation: a number drawn before the oldest
-- transaction still running began belongs to a transaction that has ended.
-- Rows from before carry none and are read by the first computation of each
-- process.
CREATE SEQUENCE IF NOT EXISTS ttx_change_seq;
-- Added without a default first, so that the rows there keep a null and the
-- table is not rewritten; new rows take their number from the default.
ALTER TABLE ttx ADD COLUMN IF NOT EXISTS change_seq bigint;
ALTER TABLE ttx ALTER COLUMN change_seq SET DEFAULT nextval('ttx_change_seq');
ALTER TABLE ttx ADD COLUMN IF NOT EXISTS changed_at timestamptz;

CREATE OR REPLACE FUNCTION ttx_stamp_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  -- The clock after the number was drawn (by the default on insert).
  IF TG_OP = 'UPDATE' OR NEW.change_seq IS NULL THEN
    NEW.change_seq := nextval('ttx_change_seq');
  END IF;
  NEW.changed_at := clock_timestamp();
  RETURN NEW;
END
$$;
DROP TRIGGER IF EXISTS ttx_changed ON ttx;
CREATE TRIGGER ttx_changed BEFORE INSERT OR UPDATE ON ttx
  FOR EACH ROW EXECUTE FUNCTION ttx_stamp_change();
CREATE INDEX IF NOT EXISTS ttx_change_seq_idx ON ttx (change_seq);

-- Statements that removed movements: a kept checksum state then starts again
-- from the whole table.
CREATE TABLE IF NOT EXISTS ttx_removals (
  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  removals bigint NOT NULL DEFAULT 0
);
INSERT INTO ttx_removals (singleton, removals) VALUES (true, 0) ON CONFLICT DO NOTHING;

CREATE OR REPLACE FUNCTION ttx_removed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    UPDATE ttx_removals SET removals = removals + 1;
  ELSIF EXISTS (SELECT 1 FROM removed) THEN
    UPDATE ttx_removals SET removals = removals + 1;
  END IF;
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS ttx_deleted ON ttx;
CREATE TRIGGER ttx_deleted AFTER DELETE ON ttx
  REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION ttx_removed();
DROP TRIGGER IF EXISTS ttx_truncated ON ttx;
CREATE TRIGGER ttx_truncated AFTER TRUNCATE ON ttx
  FOR EACH STATEMENT EXECUTE FUNCTION ttx_removed();
