-- One row per governance proposal: how far its finalization, its event, the
-- application of a passed proposal and the proposer's deposit have come. The
-- rows are made here, by the database, from the system chain: every node that
-- stores a VOTE_OPENED entry (its own or a replicated one) gets the job, and
-- casts and finalizations mark it for an early look. The finalizer worker
-- listens on governance_finalization_due.
CREATE TABLE IF NOT EXISTS governance_finalization_jobs (
  proposal_id text PRIMARY KEY,
  lifecycle_status text NOT NULL DEFAULT 'open'
    CHECK (lifecycle_status IN ('open', 'finalization_pending', 'finalized', 'finalization_conflict')),
  due_at timestamptz NOT NULL,
  early_finality_check_pending boolean NOT NULL DEFAULT false,
  next_attempt_at timestamptz NULL,
  lease_owner text NULL,
  lease_until timestamptz NULL,
  -- One claim's own mark: the node's owner string is shared by every worker
  -- and request of that node, the token tells them apart.
  lease_token text NULL,
  attempt_count integer NOT NULL DEFAULT 0,
  last_error text NULL,
  result_hash text NULL,
  result_json jsonb NULL,
  finalized_at timestamptz NULL,
  outbox_status text NOT NULL DEFAULT 'pending'
    CHECK (outbox_status IN ('pending', 'retrying', 'published')),
  application_status text NOT NULL DEFAULT 'pending'
    CHECK (application_status IN ('pending', 'retrying', 'scheduled', 'applied', 'blocked_conflict',
                                  'not_required')),
  application_json jsonb NULL,
  application_error_code text NULL,
  application_idempotency_key text NULL,
  applied_at timestamptz NULL,
  deposit_status text NOT NULL DEFAULT 'locked'
    CHECK (deposit_status IN ('locked', 'settlement_pending', 'retrying', 'settled', 'dev_bypassed',
                              'manual_review')),
  deposit_json jsonb NULL,
  deposit_error_code text NULL,
  deposit_idempotency_key text NULL,
  deposit_settled_at timestamptz NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS governance_finalization_jobs_due_idx
  ON governance_finalization_jobs (lifecycle_status, due_at);
CREATE INDEX IF NOT EXISTS governance_finalization_jobs_next_attempt_idx
  ON governance_finalization_jobs (next_attempt_at) WHERE next_attempt_at IS NOT NULL;

-- A bigint member of a JSON object, or NULL when it is missing or no integer:
-- a malformed entry must never fail the chain append that carries it.
CREATE OR REPLACE FUNCTION governance_jsonb_unix(doc jsonb, key text) RETURNS bigint
LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN jsonb_typeof(doc -> key) IN ('number', 'string')
                   AND (doc ->> key) ~ '^\s*-?[0-9]{1,15}\s*$'
              THEN btrim(doc ->> key)::bigint END
$$;

-- The job of a VOTE_OPENED payload's vote, due at its finalize time and never
-- before its end.
CREATE OR REPLACE FUNCTION governance_finalization_job_due_at(vote jsonb, fallback timestamptz)
RETURNS timestamptz LANGUAGE sql IMMUTABLE AS $$
  SELECT COALESCE(
    to_timestamp(NULLIF(GREATEST(COALESCE(governance_jsonb_unix(vote, 'finalize_due_at_unix'), 0),
                                 COALESCE(governance_jsonb_unix(vote, 'vote_end_unix'), 0)), 0)),
    fallback)
$$;

CREATE OR REPLACE FUNCTION governance_finalization_jobs_track() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  vid text;
BEGIN
  IF NEW.status NOT IN ('active', 'applied') THEN
    RETURN NULL;
  END IF;
  IF NEW.entry_type = 'VOTE_OPENED' THEN
    vid := btrim(COALESCE(NEW.payload_json -> 'vote' ->> 'vote_id', ''));
    IF vid = '' THEN
      RETURN NULL;
    END IF;
    INSERT INTO governance_finalization_jobs (proposal_id, due_at)
    VALUES (vid, governance_finalization_job_due_at(NEW.payload_json -> 'vote', now()))
    ON CONFLICT (proposal_id) DO NOTHING;
  ELSIF NEW.entry_type IN ('VOTE_CAST', 'VOTE_FINALIZED') THEN
    IF NEW.entry_type = 'VOTE_CAST' THEN
      vid := btrim(COALESCE(NEW.payload_json -> 'cast' ->> 'vote_id', ''));
    ELSE
      vid := btrim(COALESCE(NEW.payload_json ->> 'vote_id', ''));
    END IF;
    UPDATE governance_finalization_jobs
       SET early_finality_check_pending = true, updated_at = now()
     WHERE proposal_id = vid AND lifecycle_status IN ('open', 'finalization_pending');
    IF NOT FOUND THEN
      RETURN NULL;
    END IF;
  ELSE
    RETURN NULL;
  END IF;
  PERFORM pg_notify('governance_finalization_due', vid);
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS governance_finalization_jobs_track ON system_chain_entries;
CREATE TRIGGER governance_finalization_jobs_track
  AFTER INSERT ON system_chain_entries
  FOR EACH ROW
  WHEN (NEW.entry_type IN ('VOTE_OPENED', 'VOTE_CAST', 'VOTE_FINALIZED'))
  EXECUTE FUNCTION governance_finalization_jobs_track();

-- Votes opened before this table existed and not finalized yet.
INSERT INTO governance_finalization_jobs (proposal_id, due_at)
SELECT DISTINCT ON (btrim(o.payload_json -> 'vote' ->> 'vote_id'))
       btrim(o.payload_json -> 'vote' ->> 'vote_id'),
       governance_finalization_job_due_at(o.payload_json -> 'vote', now())
  FROM system_chain_entries o
 WHERE o.entry_type = 'VOTE_OPENED' AND o.status IN ('active', 'applied')
   AND btrim(COALESCE(o.payload_json -> 'vote' ->> 'vote_id', '')) <> ''
   AND NOT EXISTS (
     SELECT 1 FROM system_chain_entries f
      WHERE f.entry_type = 'VOTE_FINALIZED' AND f.status IN ('active', 'applied')
        AND f.chain_id = o.chain_id
        AND f.payload_json ->> 'vote_id' = o.payload_json -> 'vote' ->> 'vote_id')
ON CONFLICT (proposal_id) DO NOTHING;
