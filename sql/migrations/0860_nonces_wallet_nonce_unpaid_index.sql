-- The unpaid purchases' sweep reads the oldest rows still billing, which are
-- few beside every issued nonce.
CREATE INDEX IF NOT EXISTS wallet_nonce_billing_pending_idx
  ON wallet_nonce (microtimestamputc) WHERE billing_pending;
