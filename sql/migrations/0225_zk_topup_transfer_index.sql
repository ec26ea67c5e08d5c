-- Coupon top-ups are found among the dev-fund wallet's transfers by their
-- trimmed memo ("zk01" + coupon id) on every read of a coupon; the expression
-- is the one the lookup uses, character for character.
CREATE INDEX IF NOT EXISTS ttx_receiver_trimmed_memo_idx
  ON ttx (receiver, (btrim(COALESCE(memo, ''), E' \t\n\013\f\r')));
