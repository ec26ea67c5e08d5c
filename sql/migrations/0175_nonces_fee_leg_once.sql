-- One row per signed fee leg that moved money outside the certified engine
-- (legacy nonce fees, direct block billing). The key is the payer and the
-- digest of the text the payer signed, so a leg re-encoded or signed again
-- is still the same leg. Certified legs keep the same key as their ledger
-- idempotency key. The row outlives the nonce it paid for.
CREATE TABLE IF NOT EXISTS wallet_fee_leg_once (
  once_key text PRIMARY KEY,
  wallet_id varchar(64) NOT NULL,
  leg text NOT NULL CHECK (leg IN ('server', 'relay')),
  use_kind text NOT NULL CHECK (use_kind IN ('nonce', 'block_billing')),
  reference_id text NOT NULL,
  tx_hash bytea NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS wallet_fee_leg_once_reference_idx ON wallet_fee_leg_once (use_kind, reference_id);
