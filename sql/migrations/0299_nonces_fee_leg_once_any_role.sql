-- A signed fee leg pays once in whichever role a request presents it: the
-- once-only key is the payer and the digest of the signed text, without the
-- role. Records written before keep the role-named form ("<key>:server",
-- "<key>:relay"); the fast issue looks those up too, so a leg that paid
-- under the earlier form is still paid.
CREATE OR REPLACE FUNCTION relay_issue_read_nonce_fast_once_v1(
  p_wallet_id text, p_server_wallet_id text, p_relay_wallet_id text, p_nonce_id text, p_type text,
  p_blocks_count integer, p_total_bytes bigint, p_server_fee text, p_relay_fee text,
  p_server_units bigint, p_relay_units bigint, p_pre_sign_hash text, p_sign text, p_sign_relay text,
  p_request_hash bytea, p_server_tx_hash bytea, p_relay_tx_hash bytea, p_sign_hash bytea,
  p_sign_relay_hash bytea, p_delegate_pubkey text, p_delegate_hash bytea, p_microtimestamputc bigint,
  p_records_count integer, p_dsr_rule_id bigint, p_dsr_memo text, p_permission text,
  p_server_once text, p_relay_once text)
RETURNS TABLE (status text, nonce_id text, settlement_id bigint, balance_after_units numeric,
               idempotent boolean, conflict_reason text)
LANGUAGE plpgsql AS $$
#variable_conflict use_column
DECLARE
  v_keys text[];
  v_look text[];
  v_uses text[];
  v_refs text[];
  v_first record;
  r record;
BEGIN
  v_keys := ARRAY(SELECT k FROM unnest(ARRAY[p_server_once, p_relay_once]) AS k WHERE COALESCE(k, '') <> ''
                  ORDER BY k);
  -- Purchases of the same legs queue here, one after another.
  PERFORM pg_advisory_xact_lock(hashtext('fee-leg-once:' || k)) FROM unnest(v_keys) AS k ORDER BY k;
  v_look := v_keys || ARRAY(SELECT k || s FROM unnest(v_keys) AS k, unnest(ARRAY[':server', ':relay']) AS s);
  SELECT array_agg(DISTINCT u.use_kind), array_agg(DISTINCT u.ref) INTO v_uses, v_refs FROM (
    SELECT o.use_kind, o.reference_id AS ref FROM wallet_fee_leg_once o WHERE o.once_key = ANY(v_look)
    UNION ALL
    SELECT CASE WHEN t.reference_type = 'wallet_nonce' THEN 'nonce' ELSE 'block_billing' END,
           regexp_replace(t.reference_id, ':(server|relay)$', '')
      FROM wallet_ledger_transfers t WHERE t.idempotency_key = ANY(v_look)) u;
  IF v_refs IS NOT NULL THEN
    IF v_uses = ARRAY['nonce'] AND cardinality(v_refs) = 1 THEN
      SELECT s.id, s.balance_after_units INTO v_first FROM relay_read_settlements s WHERE s.nonce_id = v_refs[1];
      IF FOUND THEN
        RETURN QUERY SELECT 'ok'::text, v_refs[1], v_first.id, v_first.balance_after_units, true, NULL::text;
        RETURN;
      END IF;
    END IF;
    RETURN QUERY SELECT 'leg_used'::text, p_nonce_id, NULL::bigint, NULL::numeric, false,
      'fee legs already paid'::text;
    RETURN;
  END IF;

  SELECT * INTO r FROM relay_issue_read_nonce_fast_v1(
    p_wallet_id, p_server_wallet_id, p_relay_wallet_id, p_nonce_id, p_type, p_blocks_count, p_total_bytes,
    p_server_fee, p_relay_fee, p_server_units, p_relay_units, p_pre_sign_hash, p_sign, p_sign_relay,
    p_request_hash, p_server_tx_hash, p_relay_tx_hash, p_sign_hash, p_sign_relay_hash, p_delegate_pubkey,
    p_delegate_hash, p_microtimestamputc, p_records_count, p_dsr_rule_id, p_dsr_memo, p_permission);
  IF r.status = 'ok' AND NOT r.idempotent THEN
    INSERT INTO wallet_fee_leg_once (once_key, wallet_id, leg, use_kind, reference_id, tx_hash)
    SELECT l.k, p_wallet_id, l.leg, 'nonce', p_nonce_id, l.h
      FROM (VALUES (p_server_once, 'server', p_server_tx_hash), (p_relay_once, 'relay', p_relay_tx_hash))
           AS l(k, leg, h)
     WHERE COALESCE(l.k, '') <> ''
    ON CONFLICT (once_key) DO NOTHING;
  END IF;
  RETURN QUERY SELECT r.status, r.nonce_id, r.settlement_id, r.balance_after_units, r.idempotent,
                      r.conflict_reason;
END
$$;
