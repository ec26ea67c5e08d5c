-- Height 0 is the genesis row: the bootstrap certificate that anchors the
-- certified chain, whose height-1 certificate names it as its previous one.
ALTER TABLE ledger_certificates DROP CONSTRAINT IF EXISTS ledger_certificates_ledger_height_check;
ALTER TABLE ledger_certificates ADD CONSTRAINT ledger_certificates_ledger_height_check
  CHECK (ledger_height >= 0);
