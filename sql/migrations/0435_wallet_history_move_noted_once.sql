-- A movement's history rows reach the money totals once per movement instead
-- of once per row. wallet_history_move already holds every moved wallet's new
-- units and delta; the per-row notes of its upsert (a function call, and two
-- projection lookups, for each wallet) cost more than the upsert itself. While
-- it moves, the history rows' triggers note nothing, and the move notes the
-- projected wallets' change itself, in one statement. A move of a few wallets
-- (a single transfer) is noted row by row as before: there the one statement
-- costs more than the rows' notes. So is every other writer of
-- wallet_history_balances.

-- The transaction's pending changes written now: what the deferred flush does.
-- For the move's own change when no flush is queued yet (the move queues no
-- trigger event of its own: a rebuild inside it truncates the table, which a
-- pending event would refuse).
CREATE OR REPLACE FUNCTION wallet_money_pending_write() RETURNS void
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
END
$$;

-- As before; a move of more than four wallets also notes the projected
-- history itself: the delta of each moved wallet with a projection row whose
-- units are a number (a balance that is no number counts 0 before and after).
CREATE OR REPLACE FUNCTION wallet_history_move(ids text[], deltas numeric[], minted numeric) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  positive_delta numeric := 0;
  projected_delta numeric := 0;
BEGIN
  IF cardinality(ids) > 0 AND cardinality(ids) <= 4 THEN
    WITH d AS (SELECT * FROM unnest(ids, deltas) AS d(wallet_id, delta)),
    moved AS (
      INSERT INTO wallet_history_balances AS b (wallet_id, units)
      SELECT wallet_id, delta FROM d ORDER BY wallet_id
      ON CONFLICT (wallet_id) DO UPDATE SET units = b.units + EXCLUDED.units, updated_at = now()
      RETURNING b.wallet_id, b.units)
    SELECT COALESCE(SUM(GREATEST(moved.units, 0) - GREATEST(moved.units - d.delta, 0)), 0)
      INTO positive_delta
      FROM moved JOIN d ON d.wallet_id = moved.wallet_id;
  ELSIF cardinality(ids) > 4 THEN
    PERFORM set_config('meshd.money_history_move', '1', true);
    WITH d AS (SELECT * FROM unnest(ids, deltas) AS d(wallet_id, delta)),
    moved AS (
      INSERT INTO wallet_history_balances AS b (wallet_id, units)
      SELECT wallet_id, delta FROM d ORDER BY wallet_id
      ON CONFLICT (wallet_id) DO UPDATE SET units = b.units + EXCLUDED.units, updated_at = now()
      RETURNING b.wallet_id, b.units)
    SELECT COALESCE(SUM(GREATEST(moved.units, 0) - GREATEST(moved.units - d.delta, 0)), 0),
           COALESCE(SUM(d.delta) FILTER (WHERE wallet_money_finite(moved.units) = moved.units
                      AND EXISTS (SELECT 1 FROM wallet_ledger_projection p WHERE p.wallet_id = moved.wallet_id)), 0)
      INTO positive_delta, projected_delta
      FROM moved JOIN d ON d.wallet_id = moved.wallet_id;
    PERFORM set_config('meshd.money_history_move', '', true);
    IF wallet_money_note(0, projected_delta, 0) THEN
      PERFORM wallet_money_pending_write();
    END IF;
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

LOCK TABLE wallet_history_balances IN SHARE ROW EXCLUSIVE MODE;

DROP TRIGGER IF EXISTS wallet_history_totals_insert ON wallet_history_balances;
CREATE CONSTRAINT TRIGGER wallet_history_totals_insert AFTER INSERT ON wallet_history_balances
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (CASE WHEN current_setting('meshd.money_history_move', true) = '1' THEN false
             ELSE wallet_money_note(0, CASE WHEN wallet_money_projected(NEW.wallet_id)
                                            THEN wallet_money_finite(NEW.units) ELSE 0 END, 0) END)
  EXECUTE FUNCTION wallet_money_pending_flush();
DROP TRIGGER IF EXISTS wallet_history_totals_update ON wallet_history_balances;
CREATE CONSTRAINT TRIGGER wallet_history_totals_update AFTER UPDATE ON wallet_history_balances
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (CASE WHEN current_setting('meshd.money_history_move', true) = '1' THEN false
             ELSE wallet_money_note(0, CASE WHEN wallet_money_projected(NEW.wallet_id)
                                            THEN wallet_money_finite(NEW.units) ELSE 0 END
                                     - CASE WHEN wallet_money_projected(OLD.wallet_id)
                                            THEN wallet_money_finite(OLD.units) ELSE 0 END, 0) END)
  EXECUTE FUNCTION wallet_money_pending_flush();

-- The projection's and the balance cache's row updates: a change of one
-- figure, noted by a plain expression (the function is inlined into the
-- trigger's condition) rather than a call per row. An unchanged balance notes
-- nothing, as before; a change between numbers that count 0 (no number) adds
-- 0 and may queue a flush that finds nothing to write.
CREATE OR REPLACE FUNCTION wallet_money_note_dp(dp numeric) RETURNS boolean
LANGUAGE sql AS $$
  SELECT CASE WHEN set_config('meshd.money_dp',
                              (COALESCE(NULLIF(current_setting('meshd.money_dp', true), ''), '0')::numeric + dp)::text,
                              true) IS NULL THEN false
              WHEN current_setting('meshd.money_queued', true) = '1' THEN false
              ELSE set_config('meshd.money_queued', '1', true) = '1' END
$$;
CREATE OR REPLACE FUNCTION wallet_money_note_dc(dc numeric) RETURNS boolean
LANGUAGE sql AS $$
  SELECT CASE WHEN set_config('meshd.money_dc',
                              (COALESCE(NULLIF(current_setting('meshd.money_dc', true), ''), '0')::numeric + dc)::text,
                              true) IS NULL THEN false
              WHEN current_setting('meshd.money_queued', true) = '1' THEN false
              ELSE set_config('meshd.money_queued', '1', true) = '1' END
$$;

LOCK TABLE wallet_ledger_projection, wallet_balance_cache IN SHARE ROW EXCLUSIVE MODE;

DROP TRIGGER IF EXISTS wallet_projection_totals_update ON wallet_ledger_projection;
CREATE CONSTRAINT TRIGGER wallet_projection_totals_update AFTER UPDATE ON wallet_ledger_projection
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (CASE WHEN NEW.wallet_id IS DISTINCT FROM OLD.wallet_id
             THEN wallet_money_note(wallet_money_finite(NEW.balance) - wallet_money_finite(OLD.balance),
                                    wallet_money_history_of(NEW.wallet_id) - wallet_money_history_of(OLD.wallet_id), 0)
             WHEN NEW.balance IS NOT DISTINCT FROM OLD.balance THEN false
             ELSE wallet_money_note_dp(wallet_money_finite(NEW.balance) - wallet_money_finite(OLD.balance)) END)
  EXECUTE FUNCTION wallet_money_pending_flush();
DROP TRIGGER IF EXISTS wallet_cache_totals_update ON wallet_balance_cache;
CREATE CONSTRAINT TRIGGER wallet_cache_totals_update AFTER UPDATE ON wallet_balance_cache
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (CASE WHEN NEW.balance IS NOT DISTINCT FROM OLD.balance THEN false
             ELSE wallet_money_note_dc((wallet_money_finite(NEW.balance) - wallet_money_finite(OLD.balance)) * 1000000000) END)
  EXECUTE FUNCTION wallet_money_pending_flush();
