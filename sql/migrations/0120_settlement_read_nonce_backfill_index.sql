-- The read-nonce projection backfill walks the fast settlement events of the
-- sync log in (occurred_at, event_id) order, keys first: this keeps that walk
-- off the other event types.
CREATE INDEX IF NOT EXISTS relay_sync_events_read_nonce_fast_idx
  ON relay_sync_events (occurred_at, event_id)
  WHERE event_type = 'read_nonce_fast_settlement_materialized';
