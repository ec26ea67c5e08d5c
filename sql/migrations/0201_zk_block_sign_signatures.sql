-- The block-list signatures a coupon has had accepted, by the SHA3-256 of the
-- signature bytes. The signing text carries no time, so a signature once
-- published stays valid for its list; a signature seen before is taken again
-- only to keep the coupon's current list alive, never to bring back an older one.
CREATE TABLE IF NOT EXISTS zk_block_sign_signatures (
  zk_id text NOT NULL,
  signature_sha3 text NOT NULL,
  first_seen_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (zk_id, signature_sha3)
);
