-- The system chain: a hash-linked, append-only log of system entries per chain.
-- One entry per chain position; a second writer at a taken revision fails
-- instead of forking the chain.
CREATE TABLE IF NOT EXISTS system_chain_entries (
  entry_id text NOT NULL,
  chain_id text NOT NULL,
  entry_type text NOT NULL,
  revision bigint NOT NULL CHECK (revision > 0),
  payload_json jsonb NOT NULL DEFAULT '{}'::jsonb,
  payload_hash text NOT NULL,
  prev_entry_hash text NULL,
  entry_hash text NOT NULL,
  created_at timestamp NOT NULL,
  effective_from timestamptz NULL,
  signer_wallet_id text NULL,
  signature text NULL,
  status text NOT NULL DEFAULT 'active',
  CONSTRAINT system_chain_entries_entry_hash_key UNIQUE (entry_hash),
  CONSTRAINT system_chain_entries_chain_revision_key UNIQUE (chain_id, revision)
);

CREATE INDEX IF NOT EXISTS system_chain_entries_chain_type_idx
  ON system_chain_entries (chain_id, entry_type, revision);

-- Governance races lost between its check and its append meet these indexes.
CREATE UNIQUE INDEX IF NOT EXISTS ux_system_chain_governance_vote_open
  ON system_chain_entries (chain_id, (payload_json -> 'vote' ->> 'vote_id'))
  WHERE entry_type = 'VOTE_OPENED' AND status IN ('active', 'applied');

CREATE UNIQUE INDEX IF NOT EXISTS ux_system_chain_governance_vote_cast
  ON system_chain_entries (chain_id, (payload_json -> 'cast' ->> 'vote_id'),
                           (payload_json -> 'cast' ->> 'voter_id'), (payload_json -> 'cast' ->> 'group'))
  WHERE entry_type = 'VOTE_CAST' AND status IN ('active', 'applied');

CREATE UNIQUE INDEX IF NOT EXISTS ux_system_chain_governance_vote_finalize
  ON system_chain_entries (chain_id, (payload_json ->> 'vote_id'))
  WHERE entry_type = 'VOTE_FINALIZED' AND status IN ('active', 'applied');

-- Settings updates without a vote (operator tools) are not applications of a vote.
CREATE UNIQUE INDEX IF NOT EXISTS ux_system_chain_governance_settings_application
  ON system_chain_entries (chain_id, (payload_json ->> 'vote_id'))
  WHERE entry_type = 'SETTINGS_UPDATE' AND status IN ('active', 'applied')
    AND btrim(COALESCE(payload_json ->> 'vote_id', '')) <> '';
