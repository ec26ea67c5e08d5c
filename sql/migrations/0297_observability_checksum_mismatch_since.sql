-- Per checksum domain on which the relays' rows disagree: when this node first
-- saw them disagree. Kept while the mismatch lasts, however often the rows are
-- recomputed, and removed once they agree again, so that the age of a fork is
-- its own and not that of the latest recomputation.
CREATE TABLE IF NOT EXISTS relay_sync_checksum_mismatches (
  domain text PRIMARY KEY,
  first_mismatch_at timestamptz NOT NULL DEFAULT now()
);
