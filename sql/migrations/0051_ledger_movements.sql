-- The wallet ledger's movement log (ttx) and the minted supply (minting), with
-- the figures every money movement checks: each wallet's balance over both
-- tables, the minted total and the sum of the positive balances. Triggers keep
-- the figures in step with every change of the two tables, whoever makes it
-- (an operator's mint included), so reading them costs the same whatever the
-- length of the history.

-- One row per movement. The hash is the movement's identity: a writer that
-- meets an existing hash leaves that row alone.
CREATE TABLE IF NOT EXISTS ttx (
  tx_hash bytea PRIMARY KEY,
  sender varchar(64) NOT NULL,
  receiver varchar(64) NOT NULL,
  amount bigint NOT NULL CHECK (amount >= 0),
  signature bytea NOT NULL,
  created_at bigint NOT NULL,
  memo text NULL
);
CREATE INDEX IF NOT EXISTS ttx_sender_created_idx ON ttx (sender, created_at DESC);
CREATE INDEX IF NOT EXISTS ttx_receiver_created_idx ON ttx (receiver, created_at DESC);
CREATE INDEX IF NOT EXISTS ttx_created_idx ON ttx (created_at);

-- Issued units; the node never writes here, operators do. Whole positive units only.
CREATE TABLE IF NOT EXISTS minting (
  id bigserial PRIMARY KEY,
  receiver varchar(64) NOT NULL,
  amount numeric NOT NULL CHECK (amount > 0 AND amount = trunc(amount)),
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS minting_receiver_idx ON minting (receiver);

-- A wallet's units received in ttx and minting minus those it sent in ttx; a
-- wallet without a row has none.
CREATE TABLE IF NOT EXISTS wallet_history_balances (
  wallet_id varchar(64) PRIMARY KEY,
  units numeric NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT now()
);

-- The single row 1: all minted units and the sum of the positive balances.
CREATE TABLE IF NOT EXISTS wallet_history_totals (
  id integer PRIMARY KEY CHECK (id = 1),
  minted_units numeric NOT NULL DEFAULT 0,
  positive_units numeric NOT NULL DEFAULT 0,
  updated_at timestamptz NOT NULL DEFAULT now()
);

-- Recomputes every figure from the two tables.
CREATE OR REPLACE FUNCTION wallet_history_rebuild() RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  TRUNCATE wallet_history_balances;
  INSERT INTO wallet_history_balances (wallet_id, units)
  SELECT wallet_id, SUM(delta)
    FROM (SELECT receiver AS wallet_id, amount::numeric AS delta FROM ttx
          UNION ALL SELECT sender, -amount::numeric FROM ttx
          UNION ALL SELECT receiver, amount::numeric FROM minting) m
   WHERE wallet_id IS NOT NULL
   GROUP BY wallet_id
  HAVING SUM(delta) <> 0;
  INSERT INTO wallet_history_totals AS t (id, minted_units, positive_units)
  VALUES (1, (SELECT COALESCE(SUM(amount::numeric), 0) FROM minting),
          (SELECT COALESCE(SUM(units), 0) FROM wallet_history_balances WHERE units > 0))
  ON CONFLICT (id) DO UPDATE
     SET minted_units = EXCLUDED.minted_units, positive_units = EXCLUDED.positive_units, updated_at = now();
END
$$;

-- Moves the listed wallets by their deltas (ids distinct) and the minted total
-- by minted. Rows are locked in ascending wallet order, so concurrent movements
-- queue instead of deadlocking; the totals row is touched only when a figure of
-- it changes, which an ordinary transfer between funded wallets never does.
CREATE OR REPLACE FUNCTION wallet_history_move(ids text[], deltas numeric[], minted numeric) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  positive_delta numeric := 0;
BEGIN
  IF cardinality(ids) > 0 THEN
    WITH d AS (SELECT * FROM unnest(ids, deltas) AS d(wallet_id, delta)),
    moved AS (
      INSERT INTO wallet_history_balances AS b (wallet_id, units)
      SELECT wallet_id, delta FROM d ORDER BY wallet_id
      ON CONFLICT (wallet_id) DO UPDATE SET units = b.units + EXCLUDED.units, updated_at = now()
      RETURNING b.wallet_id, b.units)
    SELECT COALESCE(SUM(GREATEST(moved.units, 0) - GREATEST(moved.units - d.delta, 0)), 0)
      INTO positive_delta
      FROM moved JOIN d ON d.wallet_id = moved.wallet_id;
  END IF;
  IF positive_delta <> 0 OR minted <> 0 THEN
    UPDATE wallet_history_totals
       SET minted_units = minted_units + minted, positive_units = positive_units + positive_delta,
           updated_at = now()
     WHERE id = 1;
    IF NOT FOUND THEN
      -- The row was removed by hand: everything is recomputed, this movement included.
      PERFORM wallet_history_rebuild();
    END IF;
  END IF;
END
$$;

-- ttx changes: a receiver gains, a sender loses the amount.
CREATE OR REPLACE FUNCTION ttx_history_follow() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  ids text[];
  deltas numeric[];
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    PERFORM wallet_history_rebuild();
    RETURN NULL;
  END IF;
  IF TG_OP = 'INSERT' THEN
    SELECT array_agg(wallet_id ORDER BY wallet_id), array_agg(delta ORDER BY wallet_id) INTO ids, deltas
      FROM (SELECT wallet_id, SUM(delta) AS delta
              FROM (SELECT receiver AS wallet_id, amount::numeric AS delta FROM new_rows
                    UNION ALL SELECT sender, -amount::numeric FROM new_rows) m
             WHERE wallet_id IS NOT NULL GROUP BY wallet_id) g
     WHERE delta <> 0;
  ELSIF TG_OP = 'DELETE' THEN
    SELECT array_agg(wallet_id ORDER BY wallet_id), array_agg(delta ORDER BY wallet_id) INTO ids, deltas
      FROM (SELECT wallet_id, SUM(delta) AS delta
              FROM (SELECT receiver AS wallet_id, -amount::numeric AS delta FROM old_rows
                    UNION ALL SELECT sender, amount::numeric FROM old_rows) m
             WHERE wallet_id IS NOT NULL GROUP BY wallet_id) g
     WHERE delta <> 0;
  ELSE
    SELECT array_agg(wallet_id ORDER BY wallet_id), array_agg(delta ORDER BY wallet_id) INTO ids, deltas
      FROM (SELECT wallet_id, SUM(delta) AS delta
              FROM (SELECT receiver AS wallet_id, amount::numeric AS delta FROM new_rows
                    UNION ALL SELECT sender, -amount::numeric FROM new_rows
                    UNION ALL SELECT receiver, -amount::numeric FROM old_rows
                    UNION ALL SELECT sender, amount::numeric FROM old_rows) m
             WHERE wallet_id IS NOT NULL GROUP BY wallet_id) g
     WHERE delta <> 0;
  END IF;
  PERFORM wallet_history_move(ids, deltas, 0);
  RETURN NULL;
END
$$;

-- minting changes: the receiver and the minted total gain the amount.
CREATE OR REPLACE FUNCTION minting_history_follow() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  ids text[];
  deltas numeric[];
  minted numeric;
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    PERFORM wallet_history_rebuild();
    RETURN NULL;
  END IF;
  IF TG_OP = 'INSERT' THEN
    SELECT COALESCE(SUM(amount::numeric), 0) INTO minted FROM new_rows;
    SELECT array_agg(wallet_id ORDER BY wallet_id), array_agg(delta ORDER BY wallet_id) INTO ids, deltas
      FROM (SELECT receiver AS wallet_id, SUM(amount::numeric) AS delta FROM new_rows
             WHERE receiver IS NOT NULL GROUP BY receiver) g
     WHERE delta <> 0;
  ELSIF TG_OP = 'DELETE' THEN
    SELECT -COALESCE(SUM(amount::numeric), 0) INTO minted FROM old_rows;
    SELECT array_agg(wallet_id ORDER BY wallet_id), array_agg(delta ORDER BY wallet_id) INTO ids, deltas
      FROM (SELECT receiver AS wallet_id, -SUM(amount::numeric) AS delta FROM old_rows
             WHERE receiver IS NOT NULL GROUP BY receiver) g
     WHERE delta <> 0;
  ELSE
    SELECT COALESCE((SELECT SUM(amount::numeric) FROM new_rows), 0)
           - COALESCE((SELECT SUM(amount::numeric) FROM old_rows), 0) INTO minted;
    SELECT array_agg(wallet_id ORDER BY wallet_id), array_agg(delta ORDER BY wallet_id) INTO ids, deltas
      FROM (SELECT wallet_id, SUM(delta) AS delta
              FROM (SELECT receiver AS wallet_id, amount::numeric AS delta FROM new_rows
                    UNION ALL SELECT receiver, -amount::numeric FROM old_rows) m
             WHERE wallet_id IS NOT NULL GROUP BY wallet_id) g
     WHERE delta <> 0;
  END IF;
  PERFORM wallet_history_move(ids, deltas, minted);
  RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER ttx_history_insert AFTER INSERT ON ttx
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION ttx_history_follow();
CREATE OR REPLACE TRIGGER ttx_history_update AFTER UPDATE ON ttx
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION ttx_history_follow();
CREATE OR REPLACE TRIGGER ttx_history_delete AFTER DELETE ON ttx
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION ttx_history_follow();
CREATE OR REPLACE TRIGGER ttx_history_truncate AFTER TRUNCATE ON ttx
  FOR EACH STATEMENT EXECUTE FUNCTION ttx_history_follow();

CREATE OR REPLACE TRIGGER minting_history_insert AFTER INSERT ON minting
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION minting_history_follow();
CREATE OR REPLACE TRIGGER minting_history_update AFTER UPDATE ON minting
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION minting_history_follow();
CREATE OR REPLACE TRIGGER minting_history_delete AFTER DELETE ON minting
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION minting_history_follow();
CREATE OR REPLACE TRIGGER minting_history_truncate AFTER TRUNCATE ON minting
  FOR EACH STATEMENT EXECUTE FUNCTION minting_history_follow();

-- Figures for whatever the two tables already hold (a database that had them before).
SELECT wallet_history_rebuild();
