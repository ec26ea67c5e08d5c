-- A time text of a replicated payload read as a timestamp, or NULL when it does
-- not read as one: a peer's malformed event must not make a query over the
-- sync log fail for every later event.
CREATE OR REPLACE FUNCTION relay_sync_try_timestamptz(value text) RETURNS timestamptz
LANGUAGE plpgsql STABLE AS $$
BEGIN
  IF value IS NULL OR btrim(value) = '' THEN
    RETURN NULL;
  END IF;
  RETURN value::timestamptz;
EXCEPTION WHEN others THEN
  RETURN NULL;
END;
$$;
