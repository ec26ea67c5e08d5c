-- One row per signed message that moved money or opened a right: the signer
-- and the SHA3-256 digest of the text it signed. A message counts once however
-- its signature is encoded and however often it is signed again.
CREATE TABLE IF NOT EXISTS wallet_signed_message_uses (
    sender_wallet_id text NOT NULL,
    message_digest text NOT NULL,
    kind text NOT NULL,
    idempotency_key text NOT NULL DEFAULT '',
    tx_hash text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (sender_wallet_id, message_digest)
);
