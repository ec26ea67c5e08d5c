-- When each sync event was stored here (its occurred_at is the origin's): the
-- financial-gap scan reads only the settlement events stored since its last
-- pass, not the whole log. Rows from before read -infinity, so the first pass
-- of each process still reads them all.
ALTER TABLE relay_sync_events ADD COLUMN IF NOT EXISTS logged_at timestamptz NOT NULL DEFAULT '-infinity';

CREATE OR REPLACE FUNCTION relay_sync_events_stamp_logged_at() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  NEW.logged_at := clock_timestamp();
  RETURN NEW;
END;
$$;

DROP TRIGGER IF EXISTS relay_sync_events_logged_at ON relay_sync_events;
CREATE TRIGGER relay_sync_events_logged_at BEFORE INSERT ON relay_sync_events
  FOR EACH ROW EXECUTE FUNCTION relay_sync_events_stamp_logged_at();

CREATE INDEX IF NOT EXISTS relay_sync_events_settlement_logged_idx
  ON relay_sync_events (logged_at) WHERE entity_type = 'settlement';
