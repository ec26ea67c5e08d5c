-- One storage debit per block and day on this relay, whoever wrote it: the
-- daily billing, a late charge after a top-up, or a peer's replicated row. A
-- second debit of a block-day (another coupon, another event) is not written;
-- its writer sees no row inserted and keeps the block-day as paid elsewhere.
CREATE TABLE IF NOT EXISTS zk_block_day_debits (
  billing_day date NOT NULL,
  block_id text NOT NULL,
  ledger_id text NOT NULL,
  PRIMARY KEY (billing_day, block_id)
);

-- Debits written before: the first of each block-day holds it.
INSERT INTO zk_block_day_debits (billing_day, block_id, ledger_id)
SELECT DISTINCT ON (billing_day, lower(block_id)) billing_day, lower(block_id), ledger_id
FROM zk_coupon_ledger
WHERE kind = 'storage_daily_debit' AND billing_day IS NOT NULL AND block_id IS NOT NULL
ORDER BY billing_day, lower(block_id), created_at, ledger_id
ON CONFLICT DO NOTHING;

CREATE OR REPLACE FUNCTION zk_block_day_debit_claim() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  holder text;
BEGIN
  IF NEW.kind <> 'storage_daily_debit' OR NEW.billing_day IS NULL OR NEW.block_id IS NULL THEN
    RETURN NEW;
  END IF;
  -- A row already there under this id or event: the insert's own conflict rule decides.
  IF EXISTS (SELECT 1 FROM zk_coupon_ledger WHERE ledger_id = NEW.ledger_id)
     OR (NEW.source_event_id IS NOT NULL
         AND EXISTS (SELECT 1 FROM zk_coupon_ledger WHERE source_event_id = NEW.source_event_id)) THEN
    RETURN NEW;
  END IF;
  INSERT INTO zk_block_day_debits (billing_day, block_id, ledger_id)
  VALUES (NEW.billing_day, lower(NEW.block_id), NEW.ledger_id)
  ON CONFLICT DO NOTHING;
  IF FOUND THEN
    RETURN NEW;
  END IF;
  SELECT d.ledger_id INTO holder FROM zk_block_day_debits d
  WHERE d.billing_day = NEW.billing_day AND d.block_id = lower(NEW.block_id);
  IF holder = NEW.ledger_id THEN
    RETURN NEW;
  END IF;
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS zk_coupon_ledger_block_day_debit ON zk_coupon_ledger;
CREATE TRIGGER zk_coupon_ledger_block_day_debit BEFORE INSERT ON zk_coupon_ledger
  FOR EACH ROW EXECUTE FUNCTION zk_block_day_debit_claim();
