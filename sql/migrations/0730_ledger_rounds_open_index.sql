-- The ledger status reads the newest round still open. Certified rounds are
-- written committed, so open rounds stay few while the table grows with every
-- transfer; without this index that read scans every round.
CREATE INDEX IF NOT EXISTS ledger_rounds_open_created_idx
  ON ledger_rounds (created_at)
  WHERE status NOT IN ('committed', 'rejected', 'expired');
