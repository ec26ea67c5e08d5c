-- The effective type and transfer hash of each settlement event, kept with the
-- row: the repair's financial-gap scan tests every settlement event of its
-- window for a missing transfer, and reading them out of the document (large,
-- compressed, stored apart) for each row made the scan cost as much as the
-- window's documents. Both read as the scan read them before; a row whose hash
-- is not 16 to 64 bytes of hex has none. Adding them rewrites the table once.
ALTER TABLE relay_sync_events
  ADD COLUMN IF NOT EXISTS settlement_event_type text GENERATED ALWAYS AS (
    CASE WHEN entity_type = 'settlement' THEN
      COALESCE(NULLIF(payload_canonical_json->'payload'->>'event_type', ''),
               NULLIF(payload_canonical_json->>'event_type', ''), event_type)
    END) STORED,
  ADD COLUMN IF NOT EXISTS settlement_tx_hash bytea GENERATED ALWAYS AS (
    CASE WHEN entity_type = 'settlement'
      AND lower(payload_canonical_json->'payload'->>'tx_hash') ~ '^([0-9a-f]{2}){16,64}$' THEN
      decode(lower(payload_canonical_json->'payload'->>'tx_hash'), 'hex')
    END) STORED;
