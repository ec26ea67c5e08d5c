-- Running totals of the wallet money tables, so that the supply audit can set
-- the projection against the history and the cache on every read without
-- scanning a wallet table:
--   projection_units         the sum of wallet_ledger_projection.balance
--   projected_history_units  the history units (wallet_history_balances) of the
--                            wallets that have a projection row
--   cache_units              the sum of wallet_balance_cache.balance, in units
-- The figures are the sums over all rows. Each backend adds its changes to the
-- row of its own process id (slot), so two writers never wait for one another;
-- slot 0 holds the base, into which the balance cache reconciler folds the
-- other rows and any drift it measures against the tables themselves.
-- A figure changes only when money appears or vanishes on one side: an
-- ordinary movement between projected wallets adds nothing and writes nothing.
CREATE TABLE IF NOT EXISTS wallet_money_totals (
  slot integer PRIMARY KEY,
  projection_units numeric NOT NULL DEFAULT 0,
  projected_history_units numeric NOT NULL DEFAULT 0,
  cache_units numeric NOT NULL DEFAULT 0
);

-- A balance that is no number (NaN, an infinity) counts 0 here; the readers
-- that meet it call the amount unreadable.
CREATE OR REPLACE FUNCTION wallet_money_finite(v numeric) RETURNS numeric
LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN v IS NULL OR v = 'NaN'::numeric OR v = 'Infinity'::numeric OR v = '-Infinity'::numeric
              THEN 0 ELSE v END
$$;

CREATE OR REPLACE FUNCTION wallet_money_totals_add(dp numeric, dh numeric, dc numeric) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  dp := COALESCE(dp, 0);
  dh := COALESCE(dh, 0);
  dc := COALESCE(dc, 0);
  IF dp = 0 AND dh = 0 AND dc = 0 THEN
    RETURN;
  END IF;
  INSERT INTO wallet_money_totals AS t (slot, projection_units, projected_history_units, cache_units)
  VALUES (pg_backend_pid(), dp, dh, dc)
  ON CONFLICT (slot) DO UPDATE
     SET projection_units = t.projection_units + EXCLUDED.projection_units,
         projected_history_units = t.projected_history_units + EXCLUDED.projected_history_units,
         cache_units = t.cache_units + EXCLUDED.cache_units;
END
$$;

-- The three figures measured on the tables, as this transaction sees them.
CREATE OR REPLACE FUNCTION wallet_money_totals_measured(OUT p numeric, OUT h numeric, OUT c numeric)
LANGUAGE sql STABLE AS $$
  SELECT (SELECT COALESCE(SUM(wallet_money_finite(balance)), 0) FROM wallet_ledger_projection),
         (SELECT COALESCE(SUM(wallet_money_finite(hb.units)), 0) FROM wallet_history_balances hb
           WHERE EXISTS (SELECT 1 FROM wallet_ledger_projection wp WHERE wp.wallet_id::text = hb.wallet_id::text)),
         (SELECT COALESCE(SUM(wallet_money_finite(balance)), 0) * 1000000000 FROM wallet_balance_cache)
$$;

-- After a truncation (or whenever the figures are in doubt): the difference
-- between the tables and the recorded figures, added to this backend's slot.
CREATE OR REPLACE FUNCTION wallet_money_totals_realign() RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  m record;
  r record;
BEGIN
  SELECT * INTO m FROM wallet_money_totals_measured();
  SELECT COALESCE(SUM(projection_units), 0) AS p, COALESCE(SUM(projected_history_units), 0) AS h,
         COALESCE(SUM(cache_units), 0) AS c INTO r FROM wallet_money_totals;
  PERFORM wallet_money_totals_add(m.p - r.p, m.h - r.h, m.c - r.c);
END
$$;

CREATE OR REPLACE FUNCTION wallet_projection_totals_follow() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  dp numeric := 0;
  dh numeric := 0;
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    PERFORM wallet_money_totals_realign();
    RETURN NULL;
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE') THEN
    SELECT COALESCE(SUM(wallet_money_finite(balance)), 0) INTO dp FROM new_rows;
  END IF;
  IF TG_OP IN ('UPDATE', 'DELETE') THEN
    dp := dp - (SELECT COALESCE(SUM(wallet_money_finite(balance)), 0) FROM old_rows);
  END IF;
  -- A wallet that gains or loses its projection row brings or takes its history.
  IF TG_OP = 'INSERT' THEN
    SELECT COALESCE(SUM(wallet_money_finite(hb.units)), 0) INTO dh FROM new_rows n
      JOIN wallet_history_balances hb ON hb.wallet_id::text = n.wallet_id::text;
  ELSIF TG_OP = 'DELETE' THEN
    SELECT -COALESCE(SUM(wallet_money_finite(hb.units)), 0) INTO dh FROM old_rows o
      JOIN wallet_history_balances hb ON hb.wallet_id::text = o.wallet_id::text;
  ELSIF (SELECT array_agg(wallet_id::text ORDER BY wallet_id::text) FROM new_rows)
        IS DISTINCT FROM (SELECT array_agg(wallet_id::text ORDER BY wallet_id::text) FROM old_rows) THEN
    SELECT COALESCE((SELECT SUM(wallet_money_finite(hb.units)) FROM new_rows n
                      JOIN wallet_history_balances hb ON hb.wallet_id::text = n.wallet_id::text), 0)
         - COALESCE((SELECT SUM(wallet_money_finite(hb.units)) FROM old_rows o
                      JOIN wallet_history_balances hb ON hb.wallet_id::text = o.wallet_id::text), 0)
      INTO dh;
  END IF;
  PERFORM wallet_money_totals_add(dp, dh, 0);
  RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION wallet_history_totals_follow() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  dh numeric := 0;
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    PERFORM wallet_money_totals_realign();
    RETURN NULL;
  END IF;
  -- Only the history of wallets with a projection row is counted.
  IF TG_OP IN ('INSERT', 'UPDATE') THEN
    SELECT COALESCE(SUM(wallet_money_finite(n.units)), 0) INTO dh FROM new_rows n
     WHERE EXISTS (SELECT 1 FROM wallet_ledger_projection wp WHERE wp.wallet_id::text = n.wallet_id::text);
  END IF;
  IF TG_OP IN ('UPDATE', 'DELETE') THEN
    dh := dh - (SELECT COALESCE(SUM(wallet_money_finite(o.units)), 0) FROM old_rows o
                 WHERE EXISTS (SELECT 1 FROM wallet_ledger_projection wp
                                WHERE wp.wallet_id::text = o.wallet_id::text));
  END IF;
  PERFORM wallet_money_totals_add(0, dh, 0);
  RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION wallet_cache_totals_follow() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  dc numeric := 0;
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    PERFORM wallet_money_totals_realign();
    RETURN NULL;
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE') THEN
    SELECT COALESCE(SUM(wallet_money_finite(balance)), 0) INTO dc FROM new_rows;
  END IF;
  IF TG_OP IN ('UPDATE', 'DELETE') THEN
    dc := dc - (SELECT COALESCE(SUM(wallet_money_finite(balance)), 0) FROM old_rows);
  END IF;
  PERFORM wallet_money_totals_add(0, 0, dc * 1000000000);
  RETURN NULL;
END
$$;

-- Serialises the base with every writer of the three tables while it is taken.
LOCK TABLE wallet_ledger_projection, wallet_history_balances, wallet_balance_cache IN SHARE ROW EXCLUSIVE MODE;

CREATE OR REPLACE TRIGGER wallet_projection_totals_insert AFTER INSERT ON wallet_ledger_projection
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION wallet_projection_totals_follow();
CREATE OR REPLACE TRIGGER wallet_projection_totals_update AFTER UPDATE ON wallet_ledger_projection
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT
  EXECUTE FUNCTION wallet_projection_totals_follow();
CREATE OR REPLACE TRIGGER wallet_projection_totals_delete AFTER DELETE ON wallet_ledger_projection
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION wallet_projection_totals_follow();
CREATE OR REPLACE TRIGGER wallet_projection_totals_truncate AFTER TRUNCATE ON wallet_ledger_projection
  FOR EACH STATEMENT EXECUTE FUNCTION wallet_projection_totals_follow();

CREATE OR REPLACE TRIGGER wallet_history_totals_insert AFTER INSERT ON wallet_history_balances
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION wallet_history_totals_follow();
CREATE OR REPLACE TRIGGER wallet_history_totals_update AFTER UPDATE ON wallet_history_balances
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT
  EXECUTE FUNCTION wallet_history_totals_follow();
CREATE OR REPLACE TRIGGER wallet_history_totals_delete AFTER DELETE ON wallet_history_balances
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION wallet_history_totals_follow();
CREATE OR REPLACE TRIGGER wallet_history_totals_truncate AFTER TRUNCATE ON wallet_history_balances
  FOR EACH STATEMENT EXECUTE FUNCTION wallet_history_totals_follow();

CREATE OR REPLACE TRIGGER wallet_cache_totals_insert AFTER INSERT ON wallet_balance_cache
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION wallet_cache_totals_follow();
CREATE OR REPLACE TRIGGER wallet_cache_totals_update AFTER UPDATE ON wallet_balance_cache
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT
  EXECUTE FUNCTION wallet_cache_totals_follow();
CREATE OR REPLACE TRIGGER wallet_cache_totals_delete AFTER DELETE ON wallet_balance_cache
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION wallet_cache_totals_follow();
CREATE OR REPLACE TRIGGER wallet_cache_totals_truncate AFTER TRUNCATE ON wallet_balance_cache
  FOR EACH STATEMENT EXECUTE FUNCTION wallet_cache_totals_follow();

INSERT INTO wallet_money_totals (slot, projection_units, projected_history_units, cache_units)
SELECT 0, p, h, c FROM wallet_money_totals_measured()
ON CONFLICT (slot) DO NOTHING;

-- What the balance cache reconciler found besides its status: the reasons, and
-- the wallets and coupons whose cached balance or projection disagree (their
-- number and the first few ids).
ALTER TABLE wallet_balance_cache_state
  ADD COLUMN IF NOT EXISTS mismatch_reasons text[] NOT NULL DEFAULT '{}',
  ADD COLUMN IF NOT EXISTS mismatched_wallet_count bigint NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS mismatched_wallets text[] NOT NULL DEFAULT '{}',
  ADD COLUMN IF NOT EXISTS mismatched_coupon_count bigint NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS mismatched_coupons text[] NOT NULL DEFAULT '{}';
