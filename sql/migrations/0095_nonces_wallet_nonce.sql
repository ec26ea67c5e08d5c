-- Prepaid storage nonces: one row per issued, not yet consumed nonce, and the
-- fast path's settlement rows that the read-settlement materializer turns into
-- ledger rows later.

CREATE TABLE IF NOT EXISTS wallet_nonce (
  nonce_id text PRIMARY KEY,
  wallet_id varchar(64) NOT NULL,
  server_id varchar(64) NOT NULL,
  relay_id varchar(64) NULL,
  pre_sign_hash varchar(32) NOT NULL,
  pre_sign text NOT NULL,
  pre_sign_relay text NULL,
  type text NOT NULL CHECK (type IN ('read', 'write', 'append')),
  created timestamptz NULL DEFAULT now(),
  microtimestamputc bigint NULL,
  blocks_count integer NULL,
  total_bytes bigint NULL,
  server_fee_total numeric NOT NULL,
  relay_fee_total numeric NOT NULL,
  records_count bigint NULL,
  delegate_pubkey text NULL,
  dsr_rule_id bigint NULL,
  dsr_memo text NULL,
  finality text NULL,
  certificate_id text NULL,
  settlement_id text NULL,
  settlement_metadata_json jsonb NOT NULL DEFAULT '{}'::jsonb,
  -- True while the fees of a production nonce are still being billed: such a
  -- nonce is not paid yet and must not be consumed.
  billing_pending boolean NOT NULL DEFAULT false
);
-- The signature texts are too long for an index; their digest stands for them.
CREATE UNIQUE INDEX IF NOT EXISTS wallet_nonce_pre_sign_hash_key ON wallet_nonce (pre_sign_hash);
CREATE INDEX IF NOT EXISTS wallet_nonce_wallet_type_idx ON wallet_nonce (wallet_id, type);

-- One row per nonce paid by the fast path; the row outlives the nonce, so a
-- nonce id paid once is never paid again.
CREATE TABLE IF NOT EXISTS relay_read_settlements (
  id bigserial PRIMARY KEY,
  nonce_id text NOT NULL,
  wallet_id varchar(64) NOT NULL,
  server_wallet_id varchar(64) NOT NULL,
  relay_wallet_id varchar(64) NOT NULL,
  scope text NULL,
  server_amount_units bigint NOT NULL CHECK (server_amount_units >= 0),
  relay_amount_units bigint NOT NULL CHECK (relay_amount_units >= 0),
  balance_after_units numeric NOT NULL,
  created_micro bigint NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  server_tx_hash bytea NULL,
  relay_tx_hash bytea NULL,
  sign_hash bytea NULL,
  sign_relay_hash bytea NULL,
  blocks_count integer NOT NULL,
  request_hash bytea NOT NULL,
  proof_dsr_rule_id bigint NULL,
  proof_delegate_pubkey text NULL,
  proof_memo text NULL,
  proof_sign text NULL,
  proof_sign_relay text NULL,
  proof_total_bytes bigint NULL,
  proof_records_count bigint NULL,
  materialized_at timestamptz NULL,
  materialize_locked_until timestamptz NULL,
  materialize_attempts integer NOT NULL DEFAULT 0,
  materialize_error text NULL,
  event_materialized_at timestamptz NULL,
  event_locked_until timestamptz NULL,
  event_attempts integer NOT NULL DEFAULT 0,
  event_error text NULL,
  CONSTRAINT relay_read_settlements_nonce_id_key UNIQUE (nonce_id)
);
CREATE INDEX IF NOT EXISTS relay_read_settlements_pending_idx
  ON relay_read_settlements (id) WHERE materialized_at IS NULL;
CREATE INDEX IF NOT EXISTS relay_read_settlements_event_pending_idx
  ON relay_read_settlements (id) WHERE materialized_at IS NOT NULL AND event_materialized_at IS NULL;

-- Issues and pays one nonce in one statement. Issues of one nonce id queue on
-- the same transaction lock the basic path tries; the payer's and payees'
-- projection rows are locked in ascending wallet order, as certified apply
-- locks them. Every outcome but "ok" changes nothing.
CREATE OR REPLACE FUNCTION relay_issue_read_nonce_fast_v1(
  p_wallet_id text, p_server_wallet_id text, p_relay_wallet_id text, p_nonce_id text, p_type text,
  p_blocks_count integer, p_total_bytes bigint, p_server_fee text, p_relay_fee text,
  p_server_units bigint, p_relay_units bigint, p_pre_sign_hash text, p_sign text, p_sign_relay text,
  p_request_hash bytea, p_server_tx_hash bytea, p_relay_tx_hash bytea, p_sign_hash bytea,
  p_sign_relay_hash bytea, p_delegate_pubkey text, p_delegate_hash bytea, p_microtimestamputc bigint,
  p_records_count integer, p_dsr_rule_id bigint, p_dsr_memo text, p_permission text)
RETURNS TABLE (status text, nonce_id text, settlement_id bigint, balance_after_units numeric,
               idempotent boolean, conflict_reason text)
LANGUAGE plpgsql AS $$
#variable_conflict use_column
DECLARE
  v_total numeric;
  v_balance numeric;
  v_held numeric := 0;
  v_after numeric;
  v_id bigint;
  v_existing record;
  v_wallet text;
  v_delta numeric;
  v_meta jsonb;
BEGIN
  IF p_server_units < 0 OR p_relay_units < 0 THEN
    RETURN QUERY SELECT 'invalid_amount'::text, p_nonce_id, NULL::bigint, NULL::numeric, false,
      'fee units must not be negative'::text;
    RETURN;
  END IF;
  PERFORM pg_advisory_xact_lock(hashtext('wallet_nonce_' || p_nonce_id));

  SELECT s.id, s.request_hash, s.balance_after_units INTO v_existing
    FROM relay_read_settlements s WHERE s.nonce_id = p_nonce_id;
  IF FOUND THEN
    IF v_existing.request_hash = p_request_hash THEN
      RETURN QUERY SELECT 'ok'::text, p_nonce_id, v_existing.id, v_existing.balance_after_units, true, NULL::text;
    ELSE
      RETURN QUERY SELECT 'conflict'::text, p_nonce_id, v_existing.id, NULL::numeric, false,
        'nonce_id issued with another request'::text;
    END IF;
    RETURN;
  END IF;
  -- A nonce the basic path issued: its replay rules live there.
  IF EXISTS (SELECT 1 FROM wallet_nonce n WHERE n.nonce_id = p_nonce_id) THEN
    RETURN QUERY SELECT 'issued_elsewhere'::text, p_nonce_id, NULL::bigint, NULL::numeric, false,
      'nonce_id issued by the basic path'::text;
    RETURN;
  END IF;
  IF EXISTS (SELECT 1 FROM wallet_nonce n WHERE n.pre_sign_hash = p_pre_sign_hash) THEN
    RETURN QUERY SELECT 'conflict'::text, p_nonce_id, NULL::bigint, NULL::numeric, false,
      'pre_sign already used'::text;
    RETURN;
  END IF;

  IF NOT EXISTS (SELECT 1 FROM wallet_keys k WHERE k.wallet_id = p_wallet_id) THEN
    RETURN QUERY SELECT 'wallet_not_found'::text, p_nonce_id, NULL::bigint, NULL::numeric, false, NULL::text;
    RETURN;
  END IF;

  -- Projection rows of all three wallets, seeded from the history balance
  -- where missing, then locked in one order.
  INSERT INTO wallet_ledger_projection AS p (wallet_id, balance, ledger_height)
  SELECT w, COALESCE((SELECT h.units FROM wallet_history_balances h WHERE h.wallet_id = w), 0), 0
    FROM unnest(ARRAY[p_wallet_id, p_server_wallet_id, p_relay_wallet_id]) AS w
   GROUP BY w ORDER BY w
  ON CONFLICT (wallet_id) DO NOTHING;
  PERFORM 1 FROM wallet_ledger_projection p
   WHERE p.wallet_id IN (p_wallet_id, p_server_wallet_id, p_relay_wallet_id)
   ORDER BY p.wallet_id FOR UPDATE;
  SELECT p.balance INTO v_balance FROM wallet_ledger_projection p WHERE p.wallet_id = p_wallet_id;
  IF to_regclass('wallet_balance_holds') IS NOT NULL THEN
    EXECUTE 'SELECT COALESCE(SUM(amount_units), 0) FROM wallet_balance_holds'
            ' WHERE wallet_id = $1 AND status = ''active''' INTO v_held USING p_wallet_id;
  END IF;
  v_total := p_server_units::numeric + p_relay_units::numeric;
  IF v_balance - v_held < v_total THEN
    RETURN QUERY SELECT 'insufficient_balance'::text, p_nonce_id, NULL::bigint, v_balance, false, NULL::text;
    RETURN;
  END IF;

  -- Payer debited, payees credited; the ledger rows follow by the materializer.
  FOR v_wallet, v_delta IN
    SELECT w, SUM(d) FROM (VALUES (p_wallet_id, -v_total), (p_server_wallet_id, p_server_units::numeric),
                                  (p_relay_wallet_id, p_relay_units::numeric)) AS m(w, d)
     GROUP BY w ORDER BY w
  LOOP
    IF v_delta <> 0 THEN
      UPDATE wallet_ledger_projection p SET balance = p.balance + v_delta, updated_at = now()
       WHERE p.wallet_id = v_wallet;
      INSERT INTO wallet_balance_cache AS c (wallet_id, balance, updated_at)
      SELECT v_wallet, p.balance / 1000000000, now() FROM wallet_ledger_projection p WHERE p.wallet_id = v_wallet
      ON CONFLICT (wallet_id) DO UPDATE SET balance = EXCLUDED.balance, updated_at = now();
    END IF;
  END LOOP;
  v_after := v_balance - v_total;

  INSERT INTO relay_read_settlements
    (nonce_id, wallet_id, server_wallet_id, relay_wallet_id, scope, server_amount_units, relay_amount_units,
     balance_after_units, created_micro, blocks_count, request_hash, server_tx_hash, relay_tx_hash,
     sign_hash, sign_relay_hash, proof_dsr_rule_id, proof_delegate_pubkey, proof_memo, proof_sign,
     proof_sign_relay, proof_total_bytes, proof_records_count)
  VALUES (p_nonce_id, p_wallet_id, p_server_wallet_id, p_relay_wallet_id, p_type, p_server_units,
          p_relay_units, v_after, p_microtimestamputc, p_blocks_count, p_request_hash, p_server_tx_hash,
          p_relay_tx_hash, p_sign_hash, p_sign_relay_hash, NULLIF(p_dsr_rule_id, 0),
          NULLIF(p_delegate_pubkey, ''), NULLIF(p_dsr_memo, ''), p_sign, p_sign_relay, p_total_bytes,
          p_records_count)
  RETURNING id INTO v_id;

  v_meta := jsonb_build_object('billing_status', 'certified', 'nonce_finality', 'certified',
                               'finality', 'certified', 'money_path', 'read_nonce_fast_v1',
                               'settlement_id', v_id::text, 'certificate_id', 'read_nonce_fast_v1:' || v_id,
                               'payer_balance_after_units', v_after::text);
  INSERT INTO wallet_nonce
    (nonce_id, wallet_id, server_id, relay_id, pre_sign_hash, pre_sign, pre_sign_relay, type, created,
     microtimestamputc, blocks_count, total_bytes, server_fee_total, relay_fee_total, records_count,
     delegate_pubkey, dsr_rule_id, dsr_memo, finality, certificate_id, settlement_id,
     settlement_metadata_json, billing_pending)
  VALUES (p_nonce_id, p_wallet_id, p_server_wallet_id, p_relay_wallet_id, p_pre_sign_hash, p_sign,
          p_sign_relay, p_type, now(), p_microtimestamputc, p_blocks_count, p_total_bytes,
          p_server_fee::numeric, p_relay_fee::numeric, p_records_count,
          CASE WHEN p_dsr_rule_id > 0 THEN NULLIF(p_delegate_pubkey, '') END,
          NULLIF(p_dsr_rule_id, 0), CASE WHEN p_dsr_rule_id > 0 THEN NULLIF(p_dsr_memo, '') END,
          'certified', 'read_nonce_fast_v1:' || v_id, v_id::text, v_meta, false);

  RETURN QUERY SELECT 'ok'::text, p_nonce_id, v_id, v_after, false, NULL::text;
END
$$;
