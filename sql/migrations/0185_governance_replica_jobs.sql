-- Only the governance primary finalizes a vote, applies a passed proposal and
-- settles its deposit. A relay that is not the primary keeps its job waiting
-- for the primary's VOTE_FINALIZED; once that has arrived the row is finalized
-- and each of its three after-life statuses reads 'primary': carried out by
-- the governance primary, nothing left for this relay.
ALTER TABLE governance_finalization_jobs
  DROP CONSTRAINT IF EXISTS governance_finalization_jobs_outbox_status_check,
  DROP CONSTRAINT IF EXISTS governance_finalization_jobs_application_status_check,
  DROP CONSTRAINT IF EXISTS governance_finalization_jobs_deposit_status_check;
ALTER TABLE governance_finalization_jobs
  ADD CONSTRAINT governance_finalization_jobs_outbox_status_check
    CHECK (outbox_status IN ('pending', 'retrying', 'published', 'primary')),
  ADD CONSTRAINT governance_finalization_jobs_application_status_check
    CHECK (application_status IN ('pending', 'retrying', 'scheduled', 'applied', 'blocked_conflict',
                                  'not_required', 'primary')),
  ADD CONSTRAINT governance_finalization_jobs_deposit_status_check
    CHECK (deposit_status IN ('locked', 'settlement_pending', 'retrying', 'settled', 'dev_bypassed',
                              'manual_review', 'primary'));

-- As before, and a VOTE_FINALIZED (the primary's, replicated here) also ends
-- the wait of a job that is held back until then.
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
       SET early_finality_check_pending = true,
           next_attempt_at = CASE WHEN NEW.entry_type = 'VOTE_FINALIZED' THEN NULL ELSE next_attempt_at END,
           updated_at = now()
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
