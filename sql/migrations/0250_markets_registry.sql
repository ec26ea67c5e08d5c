-- The market registry: one row per market of a network and the events of
-- every accepted change.
CREATE TABLE IF NOT EXISTS market_registry_markets (
  market_id text PRIMARY KEY CHECK (char_length(market_id) BETWEEN 1 AND 64),
  owner_wallet_id text NOT NULL CHECK (char_length(owner_wallet_id) = 32),
  owner_pubkey text NOT NULL,
  operator_wallet_ids jsonb NOT NULL DEFAULT '[]'::jsonb,
  title text NOT NULL CHECK (char_length(title) <= 255),
  network text NOT NULL CHECK (char_length(network) BETWEEN 1 AND 64),
  status text NOT NULL CHECK (status IN ('draft', 'active', 'paused', 'deprecated')),
  version text NOT NULL,
  market_chain_block_ids jsonb NOT NULL DEFAULT '[]'::jsonb,
  market_meta_block_id text NULL,
  escrow_wallet_id text NULL,
  fee_wallet_id text NULL,
  relay_storage_wallet_id text NULL,
  official_market_maker_wallet_id text NULL,
  official_bot jsonb NOT NULL DEFAULT '{}'::jsonb,
  payment_adapters jsonb NOT NULL DEFAULT '{}'::jsonb,
  defaults jsonb NOT NULL DEFAULT '{}'::jsonb,
  official_strategy jsonb NOT NULL DEFAULT '{}'::jsonb,
  metadata jsonb NOT NULL DEFAULT '{}'::jsonb,
  -- The signed time of the last change applied: a request or a replayed
  -- event is taken only with a later one, so none re-applies.
  last_signed_at bigint NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS market_registry_markets_network_idx
  ON market_registry_markets (network, status, market_id);

CREATE TABLE IF NOT EXISTS market_registry_events (
  event_hash text PRIMARY KEY,
  event_type text NOT NULL,
  market_id text NOT NULL,
  actor_wallet_id text NOT NULL,
  payload jsonb NULL,
  signature text NOT NULL,
  status text NOT NULL,
  invalid_reason text NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  applied_at timestamptz NULL
);

CREATE INDEX IF NOT EXISTS market_registry_events_market_idx
  ON market_registry_events (market_id, created_at);
-- Signatures are single-use: looked up by digest here and in the sync log.
CREATE INDEX IF NOT EXISTS market_registry_events_signature_idx
  ON market_registry_events (md5(signature));
CREATE INDEX IF NOT EXISTS relay_sync_events_market_registry_signature_idx
  ON relay_sync_events (md5(origin_signature)) WHERE entity_type = 'market_registry';
