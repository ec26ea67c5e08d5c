-- The history rebuild (a movement that finds wallet_history_totals gone, or a
-- truncation of ttx or minting) empties wallet_history_balances with TRUNCATE,
-- which the server refuses while a row change of the table has a deferred
-- trigger event queued: a small movement's rows note their change that way
-- before the movement finds the totals row missing. Then the rows are deleted
-- instead and the money totals realigned, as the truncation's own trigger
-- does, so the rebuild succeeds either way with the same figures.
-- orvek:migration allow-destructive-auto (the DELETE runs only inside a
-- rebuild; applying this migration removes nothing)
CREATE OR REPLACE FUNCTION wallet_history_rebuild() RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  BEGIN
    TRUNCATE wallet_history_balances;
  EXCEPTION WHEN object_in_use THEN
    DELETE FROM wallet_history_balances;
    PERFORM wallet_money_totals_realign();
  END;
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
