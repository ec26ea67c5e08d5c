-- A wallet owner's grants to a delegate key to spend from the wallet. Rows
-- copied from another relay keep the id they were given there.
CREATE TABLE IF NOT EXISTS delegated_spend_rules (
  id bigserial PRIMARY KEY,
  wallet_id text NOT NULL,
  delegate_pubkey text NOT NULL,
  status text NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'paused', 'revoked')),
  created bigint NOT NULL,
  updated bigint NOT NULL,
  creation_signature bytea NULL,
  can_read smallint NOT NULL DEFAULT 0,
  can_write smallint NOT NULL DEFAULT 0,
  can_transfer smallint NOT NULL DEFAULT 0,
  transfer_scope text NOT NULL DEFAULT 'relay_only',
  allowed_wallets text NULL,
  tx_per_hour_limit bigint NULL,
  amount_per_hour_limit bigint NULL,
  single_tx_limit bigint NULL,
  daily_limit bigint NULL
);
-- The signed creation text does not cover the grants, so one signed creation
-- makes at most one rule: neither its (wallet, delegate, created) nor its
-- signature can create a second one after the first was revoked. Keys and
-- signatures are indexed by digest: as texts they pass the index's row size.
CREATE UNIQUE INDEX IF NOT EXISTS delegated_spend_rules_creation_key
  ON delegated_spend_rules (wallet_id, md5(delegate_pubkey), created);
CREATE UNIQUE INDEX IF NOT EXISTS delegated_spend_rules_creation_signature_key
  ON delegated_spend_rules (sha256(creation_signature)) WHERE creation_signature IS NOT NULL;
CREATE INDEX IF NOT EXISTS delegated_spend_rules_wallet_created_idx
  ON delegated_spend_rules (wallet_id, created DESC);
