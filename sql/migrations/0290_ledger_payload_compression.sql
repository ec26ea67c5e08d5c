-- A certified movement writes its certificate (over 14 kB once it carries
-- post-quantum signatures) into several json columns. The default compression
-- gives up on such documents only after trying, so every one of them is tried
-- and stored as it is; lz4 is several times faster and still halves them.
-- Only values written from now on are affected; every value reads the same.
-- A server built without lz4 keeps the default.
DO $$
DECLARE
  col record;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_settings
                  WHERE name = 'default_toast_compression' AND 'lz4' = ANY (enumvals)) THEN
    RETURN;
  END IF;
  FOR col IN
    SELECT c.table_name, c.column_name
      FROM (VALUES ('ledger_intents', 'payload'),
                   ('ledger_rounds', 'payload'),
                   ('ledger_batches', 'payload'),
                   ('ledger_certificates', 'payload'),
                   ('ledger_applied_txs', 'payload'),
                   ('ledger_apply_log', 'payload'),
                   ('wallet_ledger_transfers', 'metadata_json'),
                   ('relay_outbox', 'payload_json'),
                   ('relay_event_log', 'payload'),
                   ('relay_sync_events', 'payload_canonical_json')) AS c(table_name, column_name)
      JOIN information_schema.columns i
        ON i.table_schema = current_schema() AND i.table_name = c.table_name AND i.column_name = c.column_name
  LOOP
    EXECUTE format('ALTER TABLE %I ALTER COLUMN %I SET COMPRESSION lz4', col.table_name, col.column_name);
  END LOOP;
END
$$;
