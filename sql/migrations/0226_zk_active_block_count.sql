-- The number of paid blocks without counting them: every statement that adds or
-- removes zk_active_blocks rows records its net change here in its own
-- transaction, so the sum is exact for whoever reads it. Each active-ids page
-- reports that number; counting a million rows per page would cost more than
-- the page. The full rebuild folds the rows into one.
CREATE TABLE IF NOT EXISTS zk_active_block_count_deltas (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  delta bigint NOT NULL
);

CREATE OR REPLACE FUNCTION zk_active_blocks_count_added() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO zk_active_block_count_deltas (delta) SELECT count(*) FROM added_rows HAVING count(*) > 0;
  RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION zk_active_blocks_count_removed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO zk_active_block_count_deltas (delta) SELECT -count(*) FROM removed_rows HAVING count(*) > 0;
  RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION zk_active_blocks_count_truncated() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  TRUNCATE zk_active_block_count_deltas;
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS zk_active_blocks_count_insert ON zk_active_blocks;
CREATE TRIGGER zk_active_blocks_count_insert AFTER INSERT ON zk_active_blocks
  REFERENCING NEW TABLE AS added_rows FOR EACH STATEMENT EXECUTE FUNCTION zk_active_blocks_count_added();
DROP TRIGGER IF EXISTS zk_active_blocks_count_delete ON zk_active_blocks;
CREATE TRIGGER zk_active_blocks_count_delete AFTER DELETE ON zk_active_blocks
  REFERENCING OLD TABLE AS removed_rows FOR EACH STATEMENT EXECUTE FUNCTION zk_active_blocks_count_removed();
DROP TRIGGER IF EXISTS zk_active_blocks_count_truncate ON zk_active_blocks;
CREATE TRIGGER zk_active_blocks_count_truncate AFTER TRUNCATE ON zk_active_blocks
  FOR EACH STATEMENT EXECUTE FUNCTION zk_active_blocks_count_truncated();

-- The rows already there, once (the table is new, so it starts empty).
LOCK TABLE zk_active_blocks IN SHARE ROW EXCLUSIVE MODE;
INSERT INTO zk_active_block_count_deltas (delta) SELECT count(*) FROM zk_active_blocks;
