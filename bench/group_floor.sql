-- The set-wise group floor: what the database needs at best to write a group
-- of certified movements when every table gets one multi-row statement for
-- all members. The rows are real: the last groups the applier committed are
-- copied (floor_capture), and each replay writes them again with fresh keys,
-- one statement per table, beside the group's locks and set-wise lookups.
-- The same copies grow a ledger fast (floor_grow): the real rows, many times.
--
--   SELECT floor_capture(members);   -- copies the last groups holding >= members certificates
--   SELECT floor_script();           -- the replay as a pgbench script (one transaction = one group)
--   SELECT floor_grow(groups);       -- appends that many copies of the group, heights following on
--
-- Keys: columns of a unique index are made unique per copy (texts get a suffix,
-- numbers an offset of the copy's number times the group's certificates, so
-- heights stay in a row); serial columns take their defaults. Tables whose
-- captured rows were mostly updates (projection, balance caches, circulation)
-- are written again in place.

CREATE OR REPLACE FUNCTION floor_tables() RETURNS SETOF regclass LANGUAGE sql STABLE AS $$
  SELECT c.oid::regclass FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
   WHERE n.nspname = 'public' AND c.relkind = 'r' AND c.relname NOT LIKE 'floor\_%'
     AND c.relname NOT LIKE 'pgbench\_%' AND c.relname <> 'schema_migrations'
$$;

-- The columns of t that some unique index covers.
CREATE OR REPLACE FUNCTION floor_key_columns(t regclass) RETURNS SETOF name LANGUAGE sql STABLE AS $$
  SELECT DISTINCT a.attname FROM pg_index i JOIN pg_attribute a
    ON a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey)
   WHERE i.indrelid = t AND i.indisunique AND a.attnum > 0
$$;

-- The copies are made once per database (copies of copies would stack their
-- key suffixes): a second call keeps them.
CREATE OR REPLACE FUNCTION floor_capture(members int) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  xids xid[];
  t regclass;
  n bigint;
  certs bigint;
  ins bigint;
  upd bigint;
  report text := '';
BEGIN
  IF to_regclass('floor_meta') IS NOT NULL THEN
    RETURN format('members=%s kept', (SELECT nrows FROM floor_meta WHERE relname = '#members'));
  END IF;
  -- The transactions that wrote the newest certificates, back to at least members of them.
  SELECT array_agg(x) INTO xids FROM (
    SELECT x, sum(k) OVER (ORDER BY top DESC) - k AS before
      FROM (SELECT xmin AS x, max(ledger_height) AS top, count(*) AS k FROM ledger_certificates GROUP BY xmin) g
  ) s WHERE before < members;
  IF xids IS NULL THEN RAISE EXCEPTION 'no certified group to copy'; END IF;
  PERFORM set_config('client_min_messages', 'warning', true);
  DROP TABLE IF EXISTS floor_meta;
  CREATE TABLE floor_meta (relname text PRIMARY KEY, mode text, nrows bigint);
  FOR t IN SELECT * FROM floor_tables() LOOP
    EXECUTE format('DROP TABLE IF EXISTS %I', 'floor_' || t::text);
    EXECUTE format('CREATE TABLE %I AS SELECT * FROM %s WHERE xmin = ANY ($1)', 'floor_' || t::text, t) USING xids;
    EXECUTE format('SELECT count(*) FROM %I', 'floor_' || t::text) INTO n;
    IF n = 0 THEN
      EXECUTE format('DROP TABLE %I', 'floor_' || t::text);
      CONTINUE;
    END IF;
    SELECT coalesce(s.n_tup_ins, 0), coalesce(s.n_tup_upd, 0) INTO ins, upd
      FROM pg_stat_user_tables s WHERE s.relid = t;
    INSERT INTO floor_meta VALUES (t::text, CASE WHEN upd > ins THEN 'update' ELSE 'insert' END, n);
    report := report || format('%s:%s:%s ', t, CASE WHEN upd > ins THEN 'update' ELSE 'insert' END, n);
  END LOOP;
  SELECT count(*) INTO certs FROM floor_ledger_certificates;
  INSERT INTO floor_meta VALUES ('#members', 'members', certs);
  RETURN format('members=%s transactions=%s tables=%s', certs, cardinality(xids), report);
END $$;

-- The expression of column col of a copy: its own value, or for a key column
-- the value made unique by the copy's number g (an expression, bigint).
CREATE OR REPLACE FUNCTION floor_column_expr(t regclass, col name, g text) RETURNS text
LANGUAGE plpgsql STABLE AS $$
DECLARE
  ty text := (SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = t AND attname = col);
  members bigint := (SELECT nrows FROM floor_meta WHERE relname = '#members');
BEGIN
  IF NOT col IN (SELECT floor_key_columns(t)) THEN RETURN format('f.%I', col); END IF;
  IF ty IN ('text', 'character varying') OR ty LIKE 'character varying(%' THEN
    RETURN format('f.%I || ''~'' || (%s)', col, g);
  ELSIF ty IN ('bigint', 'integer', 'numeric', 'smallint') THEN
    RETURN format('f.%I + (%s) * %s', col, g, members);
  ELSIF ty = 'bytea' THEN
    RETURN format('f.%I || int8send(%s)', col, g);
  END IF;
  RETURN format('f.%I', col);
END $$;

-- The column list of a copy of t and its expressions.
CREATE OR REPLACE FUNCTION floor_select_list(t regclass, g text, OUT cols text, OUT vals text)
LANGUAGE plpgsql STABLE AS $$
DECLARE
  a record;
BEGIN
  cols := ''; vals := '';
  FOR a IN SELECT att.attname, pg_get_expr(d.adbin, d.adrelid) AS def, att.attidentity
             FROM pg_attribute att LEFT JOIN pg_attrdef d ON d.adrelid = att.attrelid AND d.adnum = att.attnum
            WHERE att.attrelid = t AND att.attnum > 0 AND NOT att.attisdropped AND att.attgenerated = ''
            ORDER BY att.attnum LOOP
    IF a.attidentity <> '' OR coalesce(a.def, '') LIKE 'nextval(%' THEN CONTINUE; END IF;
    cols := cols || CASE WHEN cols = '' THEN '' ELSE ', ' END || quote_ident(a.attname);
    vals := vals || CASE WHEN vals = '' THEN '' ELSE ', ' END || floor_column_expr(t, a.attname, g);
  END LOOP;
END $$;

-- The writes of one copy: one statement per table. g: the copy's number (an expression).
CREATE OR REPLACE FUNCTION floor_writes(g text) RETURNS SETOF text LANGUAGE plpgsql STABLE AS $$
DECLARE
  m record;
  l record;
  keys text;
  sets text;
BEGIN
  FOR m IN SELECT * FROM floor_meta WHERE mode IN ('insert', 'update') ORDER BY relname LOOP
    IF m.mode = 'insert' THEN
      SELECT * INTO l FROM floor_select_list(m.relname::regclass, g);
      RETURN NEXT format('INSERT INTO %I (%s) SELECT %s FROM %I f', m.relname, l.cols, l.vals, 'floor_' || m.relname);
    ELSE
      -- Written again in place, whole rows, matched on a unique key.
      SELECT string_agg(format('t.%1$I = f.%1$I', k), ' AND ') INTO keys FROM floor_key_columns(m.relname::regclass) k;
      SELECT string_agg(format('%1$I = f.%1$I', att.attname), ', ') INTO sets
        FROM pg_attribute att WHERE att.attrelid = m.relname::regclass AND att.attnum > 0 AND NOT att.attisdropped
         AND att.attgenerated = '' AND NOT att.attname IN (SELECT floor_key_columns(m.relname::regclass));
      IF keys IS NULL OR sets IS NULL THEN CONTINUE; END IF;
      RETURN NEXT format('UPDATE %I t SET %s FROM %I f WHERE %s', m.relname, sets, 'floor_' || m.relname, keys);
    END IF;
  END LOOP;
END $$;

-- The group's locks and set-wise lookups: the key locks of every member, the
-- queue and height locks with the tip, the wallets and circulation locked, the
-- history balances, and a look for every inserted key (the replay and
-- conflict checks), one statement each.
CREATE OR REPLACE FUNCTION floor_reads(g text) RETURNS SETOF text LANGUAGE plpgsql STABLE AS $$
DECLARE
  m record;
  cond text;
BEGIN
  RETURN NEXT format('SELECT length(string_agg(pg_advisory_xact_lock(hashtext(''wallet-ledger-certified:'' || idempotency_key || ''~'' || (%s)))::text, '''')) FROM floor_wallet_ledger_transfers', g);
  IF to_regclass('ledger_height_queue') IS NOT NULL THEN
    RETURN NEXT 'LOCK TABLE ledger_height_queue IN EXCLUSIVE MODE';
  END IF;
  RETURN NEXT 'SELECT pg_advisory_xact_lock(hashtext(''wallet-ledger-certified-height'')), (SELECT ledger_height FROM ledger_certificates ORDER BY ledger_height DESC LIMIT 1)';
  RETURN NEXT 'SELECT wallet_id FROM wallet_keys WHERE wallet_id = ANY (ARRAY(SELECT sender FROM floor_ttx UNION SELECT receiver FROM floor_ttx)) ORDER BY wallet_id FOR UPDATE';
  RETURN NEXT 'SELECT total_circulation FROM total_circulation_cache WHERE id = 1 FOR UPDATE';
  RETURN NEXT 'SELECT count(units) FROM wallet_history_balances WHERE wallet_id = ANY (ARRAY(SELECT sender FROM floor_ttx UNION SELECT receiver FROM floor_ttx))';
  FOR m IN SELECT * FROM floor_meta WHERE mode = 'insert' ORDER BY relname LOOP
    -- One unique index without a serial column, matched whole: the copy's keys looked up.
    SELECT string_agg(format('t.%I = %s', a.attname, floor_column_expr(m.relname::regclass, a.attname, g)), ' AND ')
      INTO cond
      FROM (SELECT i.indkey FROM pg_index i WHERE i.indrelid = m.relname::regclass AND i.indisunique
               AND NOT EXISTS (SELECT 1 FROM pg_attrdef d WHERE d.adrelid = i.indrelid AND d.adnum = ANY (i.indkey)
                                 AND pg_get_expr(d.adbin, d.adrelid) LIKE 'nextval(%')
               AND 0 <> ALL (i.indkey)
             ORDER BY i.indnatts LIMIT 1) ix
      JOIN pg_attribute a ON a.attrelid = m.relname::regclass AND a.attnum = ANY (ix.indkey);
    IF cond IS NOT NULL THEN
      RETURN NEXT format('SELECT count(*) FROM %I f JOIN %I t ON %s', 'floor_' || m.relname, m.relname, cond);
    END IF;
  END LOOP;
END $$;

CREATE SEQUENCE IF NOT EXISTS floor_copy_seq;

-- Moves the copy numbers past the newest height, so that a copy's heights
-- follow whatever the applier wrote since the last copy.
CREATE OR REPLACE FUNCTION floor_align() RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE
  members bigint := (SELECT nrows FROM floor_meta WHERE relname = '#members');
  lowest bigint := (SELECT min(ledger_height) FROM floor_ledger_certificates);
  tip bigint := (SELECT coalesce(max(ledger_height), 0) FROM ledger_certificates);
  need bigint;
BEGIN
  need := (tip - lowest) / members + 1;
  IF need > (SELECT last_value FROM floor_copy_seq) THEN PERFORM setval('floor_copy_seq', need); END IF;
  RETURN need;
END $$;

-- One group per transaction, as the applier commits one, sent as one
-- pipeline (one round trip). Copies are numbered from a sequence past every
-- copy floor_grow made; the statements read the session's current number.
CREATE OR REPLACE FUNCTION floor_script() RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  s text := E'\\startpipeline\n';
  st text;
  -- An init plan: evaluated once, and usable as an index key (currval itself is volatile).
  g text := '(SELECT currval(''floor_copy_seq''))';
BEGIN
  s := s || E'BEGIN ISOLATION LEVEL SERIALIZABLE;\n';
  s := s || E'SELECT nextval(''floor_copy_seq'');\n';
  FOR st IN SELECT floor_reads(g) LOOP s := s || st || E';\n'; END LOOP;
  FOR st IN SELECT floor_writes(g) LOOP s := s || st || E';\n'; END LOOP;
  s := s || E'COMMIT;\n\\endpipeline\n';
  RETURN s;
END $$;

-- Appends copies of the captured groups: the real rows, with keys and heights
-- following on from the newest, one statement per table per call; callers
-- loop in slices to keep each transaction small.
CREATE OR REPLACE FUNCTION floor_grow(copies bigint) RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE
  first bigint;
  st text;
BEGIN
  PERFORM floor_align();
  first := nextval('floor_copy_seq');
  PERFORM setval('floor_copy_seq', first + copies - 1);
  FOR st IN SELECT floor_writes('g.g') LOOP
    IF st LIKE 'INSERT %' THEN
      EXECUTE st || format(' CROSS JOIN generate_series(%s::bigint, %s::bigint) g(g)', first, first + copies - 1);
    END IF;
  END LOOP;
  RETURN first + copies - 1;
END $$;
