-- Nonces of signed governance and registry requests. A nonce once stored for
-- a wallet is refused for that wallet for ever; expires_at only records the
-- end of the signature window.
CREATE TABLE IF NOT EXISTS governance_request_nonces (
  wallet_id text NOT NULL,
  nonce text NOT NULL,
  request_hash text NOT NULL,
  timestamp_unix bigint NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz NOT NULL,
  used_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (wallet_id, nonce)
);
