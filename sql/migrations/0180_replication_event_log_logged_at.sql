-- When each network event took its id: the clock after the id was drawn, so a
-- reader can tell which ids are settled (every transaction that could still
-- commit a lower id started after this time). Rows from before read -infinity.
ALTER TABLE relay_event_log ADD COLUMN IF NOT EXISTS logged_at timestamptz NOT NULL DEFAULT '-infinity';

CREATE OR REPLACE FUNCTION relay_event_log_stamp_logged_at() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  -- BEFORE ROW triggers run after the defaults, so the id is already drawn.
  NEW.logged_at := clock_timestamp();
  RETURN NEW;
END;
$$;

DROP TRIGGER IF EXISTS relay_event_log_logged_at ON relay_event_log;
CREATE TRIGGER relay_event_log_logged_at BEFORE INSERT ON relay_event_log
  FOR EACH ROW EXECUTE FUNCTION relay_event_log_stamp_logged_at();
