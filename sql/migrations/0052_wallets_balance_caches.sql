-- The denormalised balance caches the balance route, the explorer and the
-- console read, in 9-decimal tokens: one row per wallet, the circulating total
-- and the state row of the reconciler's verdict. Money paths write them in the
-- transaction of the movement they describe.
CREATE TABLE IF NOT EXISTS wallet_balance_cache (
  wallet_id varchar(64) PRIMARY KEY,
  balance numeric(20, 9) NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT now()
);

-- Row 1 is seeded and always present: every money movement that checks the
-- supply rule locks it, which is what serialises those movements; a missing
-- row would leave them unserialised.
CREATE TABLE IF NOT EXISTS total_circulation_cache (
  id integer PRIMARY KEY CHECK (id = 1),
  total_circulation numeric(20, 9) NOT NULL DEFAULT 0,
  last_updated timestamptz NOT NULL DEFAULT now()
);
INSERT INTO total_circulation_cache (id, total_circulation)
SELECT 1, positive_units / 1000000000 FROM wallet_history_totals WHERE id = 1
ON CONFLICT (id) DO NOTHING;
INSERT INTO total_circulation_cache (id, total_circulation) VALUES (1, 0) ON CONFLICT (id) DO NOTHING;

-- The node only ever updates this row, so it is seeded here: at height 0, with
-- the circulation above on both sides.
CREATE TABLE IF NOT EXISTS wallet_balance_cache_state (
  id integer PRIMARY KEY CHECK (id = 1),
  canonical_height bigint NOT NULL DEFAULT 0,
  cache_height bigint NOT NULL DEFAULT 0,
  cache_total numeric(20, 9) NOT NULL DEFAULT 0,
  canonical_total numeric(20, 9) NOT NULL DEFAULT 0,
  status text NOT NULL DEFAULT 'ok' CHECK (status IN ('ok', 'rebuild_required')),
  updated_at timestamptz NOT NULL DEFAULT now(),
  last_reconciled_at timestamptz NULL,
  last_error text NULL
);
INSERT INTO wallet_balance_cache_state (id, cache_total, canonical_total)
SELECT 1, total_circulation, total_circulation FROM total_circulation_cache WHERE id = 1
ON CONFLICT (id) DO NOTHING;
