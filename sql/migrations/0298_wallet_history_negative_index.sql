-- The supply audit sums the negative history balances on every summary; while
-- there are none this index is empty and the read costs nothing.
CREATE INDEX IF NOT EXISTS wallet_history_balances_negative_idx
  ON wallet_history_balances (wallet_id) WHERE units < 0;
