-- Running totals of the wallet money tables, so that the supply audit can set
-- the projection against the history and the cache on every read without
-- scanning a wallet table:
--   projection_units         the sum of wallet_ledger_projection.balance
--   projected_history_units  the history units (wallet_history_balances) of the
--                            wallets that have a projection row
--   cache_units              the sum of wallet_balance_cache.balance, in units
-- The figures are the sums over all rows. A transaction's changes add up in
-- transaction-local settings as its rows change and reach the table once, at
-- commit, and only when they do not cancel out: an ordinary movement between
-- projected wallets writes nothing here. Each backend writes the row of its
-- own process id (slot), so two writers never wait for one another; slot 0
-- holds the base, into which the balance cache reconciler folds the other rows
-- and any drift it measures against the tables themselves.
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

-- A transaction's pending changes, kept in transaction-local settings (a
-- rolled-back savepoint takes its part back with it).
CREATE OR REPLACE FUNCTION wallet_money_pending(name text) RETURNS numeric
LANGUAGE sql STABLE AS $$
  SELECT COALESCE(NULLIF(current_setting('meshd.money_' || name, true), ''), '0')::numeric
$$;

-- Adds a row's change to the transaction's pending figures. True only for the
-- first change of the transaction that leaves them to be written, so that one
-- write is queued for the commit however many rows change.
CREATE OR REPLACE FUNCTION wallet_money_note(dp numeric, dh numeric, dc numeric) RETURNS boolean
LANGUAGE plpgsql AS $$
DECLARE
  cur text;
BEGIN
  IF dp = 0 AND dh = 0 AND dc = 0 THEN
    RETURN false;
  END IF;
  -- Written out rather than through wallet_money_pending: this runs for every
  -- row a money path changes.
  IF dp <> 0 THEN
    cur := current_setting('meshd.money_dp', true);
    PERFORM set_config('meshd.money_dp', (CASE WHEN cur IS NULL OR cur = '' THEN 0 ELSE cur::numeric END + dp)::text, true);
  END IF;
  IF dh <> 0 THEN
    cur := current_setting('meshd.money_dh', true);
    PERFORM set_config('meshd.money_dh', (CASE WHEN cur IS NULL OR cur = '' THEN 0 ELSE cur::numeric END + dh)::text, true);
  END IF;
  IF dc <> 0 THEN
    cur := current_setting('meshd.money_dc', true);
    PERFORM set_config('meshd.money_dc', (CASE WHEN cur IS NULL OR cur = '' THEN 0 ELSE cur::numeric END + dc)::text, true);
  END IF;
  IF current_setting('meshd.money_queued', true) = '1' THEN
    RETURN false;
  END IF;
  PERFORM set_config('meshd.money_queued', '1', true);
  RETURN true;
END
$$;

CREATE OR REPLACE FUNCTION wallet_money_pending_clear() RETURNS void
LANGUAGE sql AS $$
  SELECT set_config('meshd.money_dp', '0', true), set_config('meshd.money_dh', '0', true),
         set_config('meshd.money_dc', '0', true);
$$;

-- At commit (the deferred trigger the first change queued): the transaction's
-- net change, once, and only when it is not zero.
CREATE OR REPLACE FUNCTION wallet_money_pending_flush() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  dp numeric := wallet_money_pending('dp');
  dh numeric := wallet_money_pending('dh');
  dc numeric := wallet_money_pending('dc');
BEGIN
  PERFORM set_config('meshd.money_queued', '', true);
  IF dp <> 0 OR dh <> 0 OR dc <> 0 THEN
    PERFORM wallet_money_pending_clear();
    PERFORM wallet_money_totals_add(dp, dh, dc);
  END IF;
  RETURN NULL;
END
$$;

-- History units of one wallet, and whether it has a projection row.
CREATE OR REPLACE FUNCTION wallet_money_history_of(w varchar) RETURNS numeric
LANGUAGE plpgsql STABLE AS $$
BEGIN
  RETURN COALESCE((SELECT wallet_money_finite(units) FROM wallet_history_balances WHERE wallet_id = w), 0);
END
$$;

CREATE OR REPLACE FUNCTION wallet_money_projected(w varchar) RETURNS boolean
LANGUAGE plpgsql STABLE AS $$
BEGIN
  RETURN EXISTS (SELECT 1 FROM wallet_ledger_projection WHERE wallet_id = w);
END
$$;

-- After a truncation (or whenever the figures are in doubt): the difference
-- between the tables and the recorded figures, added to this backend's slot;
-- it covers this transaction's pending changes, which are dropped.
CREATE OR REPLACE FUNCTION wallet_money_totals_realign() RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  m record;
  r record;
BEGIN
  PERFORM wallet_money_pending_clear();
  SELECT * INTO m FROM wallet_money_totals_measured();
  SELECT COALESCE(SUM(projection_units), 0) AS p, COALESCE(SUM(projected_history_units), 0) AS h,
         COALESCE(SUM(cache_units), 0) AS c INTO r FROM wallet_money_totals;
  PERFORM wallet_money_totals_add(m.p - r.p, m.h - r.h, m.c - r.c);
END
$$;

CREATE OR REPLACE FUNCTION wallet_money_truncated() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM wallet_money_totals_realign();
  RETURN NULL;
END
$$;

-- Serialises the base with every writer of the three tables while it is taken.
LOCK TABLE wallet_ledger_projection, wallet_history_balances, wallet_balance_cache IN SHARE ROW EXCLUSIVE MODE;

-- Each row change is noted by the trigger's condition, when it happens; the
-- trigger itself runs once per transaction, at commit. A wallet that gains or
-- loses its projection row brings or takes its history; only the history of
-- wallets with a projection row is counted.
CREATE CONSTRAINT TRIGGER wallet_projection_totals_insert AFTER INSERT ON wallet_ledger_projection
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (wallet_money_note(wallet_money_finite(NEW.balance), wallet_money_history_of(NEW.wallet_id), 0))
  EXECUTE FUNCTION wallet_money_pending_flush();
CREATE CONSTRAINT TRIGGER wallet_projection_totals_update AFTER UPDATE ON wallet_ledger_projection
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (wallet_money_note(wallet_money_finite(NEW.balance) - wallet_money_finite(OLD.balance),
                          CASE WHEN NEW.wallet_id IS DISTINCT FROM OLD.wallet_id
                               THEN wallet_money_history_of(NEW.wallet_id) - wallet_money_history_of(OLD.wallet_id)
                               ELSE 0 END, 0))
  EXECUTE FUNCTION wallet_money_pending_flush();
CREATE CONSTRAINT TRIGGER wallet_projection_totals_delete AFTER DELETE ON wallet_ledger_projection
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (wallet_money_note(-wallet_money_finite(OLD.balance), -wallet_money_history_of(OLD.wallet_id), 0))
  EXECUTE FUNCTION wallet_money_pending_flush();
CREATE OR REPLACE TRIGGER wallet_projection_totals_truncate AFTER TRUNCATE ON wallet_ledger_projection
  FOR EACH STATEMENT EXECUTE FUNCTION wallet_money_truncated();

CREATE CONSTRAINT TRIGGER wallet_history_totals_insert AFTER INSERT ON wallet_history_balances
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (wallet_money_note(0, CASE WHEN wallet_money_projected(NEW.wallet_id)
                                  THEN wallet_money_finite(NEW.units) ELSE 0 END, 0))
  EXECUTE FUNCTION wallet_money_pending_flush();
CREATE CONSTRAINT TRIGGER wallet_history_totals_update AFTER UPDATE ON wallet_history_balances
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (wallet_money_note(0, CASE WHEN wallet_money_projected(NEW.wallet_id)
                                  THEN wallet_money_finite(NEW.units) ELSE 0 END
                           - CASE WHEN wallet_money_projected(OLD.wallet_id)
                                  THEN wallet_money_finite(OLD.units) ELSE 0 END, 0))
  EXECUTE FUNCTION wallet_money_pending_flush();
CREATE CONSTRAINT TRIGGER wallet_history_totals_delete AFTER DELETE ON wallet_history_balances
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (wallet_money_note(0, -CASE WHEN wallet_money_projected(OLD.wallet_id)
                                   THEN wallet_money_finite(OLD.units) ELSE 0 END, 0))
  EXECUTE FUNCTION wallet_money_pending_flush();
CREATE OR REPLACE TRIGGER wallet_history_totals_truncate AFTER TRUNCATE ON wallet_history_balances
  FOR EACH STATEMENT EXECUTE FUNCTION wallet_money_truncated();

CREATE CONSTRAINT TRIGGER wallet_cache_totals_insert AFTER INSERT ON wallet_balance_cache
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (wallet_money_note(0, 0, wallet_money_finite(NEW.balance) * 1000000000))
  EXECUTE FUNCTION wallet_money_pending_flush();
CREATE CONSTRAINT TRIGGER wallet_cache_totals_update AFTER UPDATE ON wallet_balance_cache
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (wallet_money_note(0, 0, (wallet_money_finite(NEW.balance) - wallet_money_finite(OLD.balance)) * 1000000000))
  EXECUTE FUNCTION wallet_money_pending_flush();
CREATE CONSTRAINT TRIGGER wallet_cache_totals_delete AFTER DELETE ON wallet_balance_cache
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (wallet_money_note(0, 0, -wallet_money_finite(OLD.balance) * 1000000000))
  EXECUTE FUNCTION wallet_money_pending_flush();
CREATE OR REPLACE TRIGGER wallet_cache_totals_truncate AFTER TRUNCATE ON wallet_balance_cache
  FOR EACH STATEMENT EXECUTE FUNCTION wallet_money_truncated();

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
