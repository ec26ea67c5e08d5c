-- The service registry: signed services, the agents that host them, their
-- challenges and checks, and the events every accepted change records.
CREATE TABLE IF NOT EXISTS service_registry_services (
  service_uid text PRIMARY KEY,
  service_id text NOT NULL UNIQUE,
  owner_wallet_id text NOT NULL,
  owner_pubkey text NOT NULL,
  name text NOT NULL,
  description text NULL,
  current_version text NOT NULL,
  api_profile text NOT NULL,
  host_mode text NOT NULL DEFAULT 'public_hostable',
  status text NOT NULL DEFAULT 'active',
  capabilities jsonb NOT NULL DEFAULT '[]'::jsonb,
  metadata jsonb NOT NULL DEFAULT '{}'::jsonb,
  -- The created (or updated) value of the last signed change applied: a
  -- signed change is taken only with a later one, so none re-applies.
  last_signed_created bigint NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz NULL
);

CREATE INDEX IF NOT EXISTS service_registry_services_updated_idx
  ON service_registry_services (updated_at DESC, service_id);

CREATE TABLE IF NOT EXISTS service_registry_agents (
  agent_id text PRIMARY KEY,
  service_uid text NOT NULL,
  service_id text NOT NULL,
  operator_wallet_id text NOT NULL,
  agent_pubkey text NOT NULL,
  domain text NOT NULL,
  base_url text NOT NULL,
  health_url text NOT NULL,
  version text NOT NULL,
  api_profile text NOT NULL,
  status text NOT NULL DEFAULT 'pending',
  approval_status text NOT NULL DEFAULT 'pending',
  official boolean NOT NULL DEFAULT false,
  capabilities jsonb NOT NULL DEFAULT '[]'::jsonb,
  metadata jsonb NOT NULL DEFAULT '{}'::jsonb,
  availability_score numeric NOT NULL DEFAULT 0,
  latency_ms integer NULL,
  success_rate numeric NULL,
  last_seen timestamptz NULL,
  last_success_at timestamptz NULL,
  last_failure_at timestamptz NULL,
  last_signed_created bigint NULL,
  -- Set when the service owner revoked or denied the agent; only the owner's
  -- allow clears it, so a re-registration cannot undo the owner.
  revoked_by_owner boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz NULL,
  -- One agent per service and domain: a second registration refreshes it.
  UNIQUE (service_uid, domain)
);

CREATE INDEX IF NOT EXISTS service_registry_agents_rank_idx
  ON service_registry_agents (service_uid, official DESC, availability_score DESC);

CREATE TABLE IF NOT EXISTS service_registry_health_checks (
  id bigserial PRIMARY KEY,
  agent_id text NOT NULL,
  service_uid text NOT NULL,
  checked_at timestamptz NOT NULL DEFAULT now(),
  status text NOT NULL,
  latency_ms integer NULL,
  http_status integer NULL,
  challenge_id text NULL,
  error_code text NULL,
  error_message text NULL,
  response_body_hash text NULL,
  proof_signature text NULL,
  details jsonb NULL
);

CREATE INDEX IF NOT EXISTS service_registry_health_checks_agent_idx
  ON service_registry_health_checks (agent_id, checked_at DESC);

-- Challenge rows by age, for the pruning of old ones.
CREATE INDEX IF NOT EXISTS service_registry_health_checks_challenge_age_idx
  ON service_registry_health_checks (checked_at) WHERE status = 'challenge';

CREATE TABLE IF NOT EXISTS service_registry_events (
  event_hash text PRIMARY KEY,
  event_type text NOT NULL,
  service_uid text NULL,
  service_id text NULL,
  agent_id text NULL,
  publisher_wallet_id text NOT NULL,
  payload jsonb NULL,
  signature text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  applied_at timestamptz NULL,
  status text NOT NULL,
  invalid_reason text NULL
);

-- Signatures are single-use: looked up by digest (a signature is too long
-- for a plain index entry), here and in the sync log, where peers' events land.
CREATE INDEX IF NOT EXISTS service_registry_events_signature_idx
  ON service_registry_events (md5(signature));
CREATE INDEX IF NOT EXISTS relay_sync_events_service_registry_signature_idx
  ON relay_sync_events (md5(origin_signature)) WHERE entity_type = 'service_registry';
