-- The money totals' trigger conditions without SQL functions inlined into
-- them. A condition is prepared again for every statement that changes a row
-- of its table, and every SQL function inlined there (wallet_money_finite,
-- wallet_money_note_dp/_dc) has its body parsed again each time: for a single
-- transfer, whose statements change a row or two each, that preparing cost
-- more than the rows' notes. The conditions below are the same expressions
-- written out, so every figure noted is the same. Besides, a history row
-- update that keeps its wallet looks its projection row up once, not twice
-- (both lookups were of the same wallet), notes nothing when its units are
-- unchanged (a note of 0 changes nothing), and notes its change by the same
-- expression the projection's and cache's updates use instead of a call.

LOCK TABLE wallet_ledger_projection, wallet_history_balances, wallet_balance_cache IN SHARE ROW EXCLUSIVE MODE;

DROP TRIGGER IF EXISTS wallet_projection_totals_insert ON wallet_ledger_projection;
CREATE CONSTRAINT TRIGGER wallet_projection_totals_insert AFTER INSERT ON wallet_ledger_projection
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (wallet_money_note((CASE WHEN NEW.balance IS NULL OR NEW.balance = 'NaN'::numeric OR NEW.balance = 'Infinity'::numeric OR NEW.balance = '-Infinity'::numeric THEN 0 ELSE NEW.balance END), wallet_money_history_of(NEW.wallet_id), 0))
  EXECUTE FUNCTION wallet_money_pending_flush();

DROP TRIGGER IF EXISTS wallet_projection_totals_update ON wallet_ledger_projection;
CREATE CONSTRAINT TRIGGER wallet_projection_totals_update AFTER UPDATE ON wallet_ledger_projection
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (CASE WHEN NEW.wallet_id IS DISTINCT FROM OLD.wallet_id
             THEN wallet_money_note((CASE WHEN NEW.balance IS NULL OR NEW.balance = 'NaN'::numeric OR NEW.balance = 'Infinity'::numeric OR NEW.balance = '-Infinity'::numeric THEN 0 ELSE NEW.balance END) - (CASE WHEN OLD.balance IS NULL OR OLD.balance = 'NaN'::numeric OR OLD.balance = 'Infinity'::numeric OR OLD.balance = '-Infinity'::numeric THEN 0 ELSE OLD.balance END),
                                    wallet_money_history_of(NEW.wallet_id) - wallet_money_history_of(OLD.wallet_id), 0)
             WHEN NEW.balance IS NOT DISTINCT FROM OLD.balance THEN false
             ELSE CASE WHEN set_config('meshd.money_dp', (COALESCE(NULLIF(current_setting('meshd.money_dp', true), ''), '0')::numeric
                                               + ((CASE WHEN NEW.balance IS NULL OR NEW.balance = 'NaN'::numeric OR NEW.balance = 'Infinity'::numeric OR NEW.balance = '-Infinity'::numeric THEN 0 ELSE NEW.balance END) - (CASE WHEN OLD.balance IS NULL OR OLD.balance = 'NaN'::numeric OR OLD.balance = 'Infinity'::numeric OR OLD.balance = '-Infinity'::numeric THEN 0 ELSE OLD.balance END)))::text, true) IS NULL THEN false
                  WHEN current_setting('meshd.money_queued', true) = '1' THEN false
                  ELSE set_config('meshd.money_queued', '1', true) = '1' END END)
  EXECUTE FUNCTION wallet_money_pending_flush();

DROP TRIGGER IF EXISTS wallet_projection_totals_delete ON wallet_ledger_projection;
CREATE CONSTRAINT TRIGGER wallet_projection_totals_delete AFTER DELETE ON wallet_ledger_projection
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (wallet_money_note(-(CASE WHEN OLD.balance IS NULL OR OLD.balance = 'NaN'::numeric OR OLD.balance = 'Infinity'::numeric OR OLD.balance = '-Infinity'::numeric THEN 0 ELSE OLD.balance END), -wallet_money_history_of(OLD.wallet_id), 0))
  EXECUTE FUNCTION wallet_money_pending_flush();

DROP TRIGGER IF EXISTS wallet_history_totals_insert ON wallet_history_balances;
CREATE CONSTRAINT TRIGGER wallet_history_totals_insert AFTER INSERT ON wallet_history_balances
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (CASE WHEN current_setting('meshd.money_history_move', true) = '1' THEN false
             ELSE wallet_money_note(0, CASE WHEN wallet_money_projected(NEW.wallet_id)
                                            THEN (CASE WHEN NEW.units IS NULL OR NEW.units = 'NaN'::numeric OR NEW.units = 'Infinity'::numeric OR NEW.units = '-Infinity'::numeric THEN 0 ELSE NEW.units END) ELSE 0 END, 0) END)
  EXECUTE FUNCTION wallet_money_pending_flush();

DROP TRIGGER IF EXISTS wallet_history_totals_update ON wallet_history_balances;
CREATE CONSTRAINT TRIGGER wallet_history_totals_update AFTER UPDATE ON wallet_history_balances
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (CASE WHEN current_setting('meshd.money_history_move', true) = '1' THEN false
             WHEN NEW.wallet_id IS DISTINCT FROM OLD.wallet_id
             THEN wallet_money_note(0, CASE WHEN wallet_money_projected(NEW.wallet_id)
                                            THEN (CASE WHEN NEW.units IS NULL OR NEW.units = 'NaN'::numeric OR NEW.units = 'Infinity'::numeric OR NEW.units = '-Infinity'::numeric THEN 0 ELSE NEW.units END) ELSE 0 END
                                     - CASE WHEN wallet_money_projected(OLD.wallet_id)
                                            THEN (CASE WHEN OLD.units IS NULL OR OLD.units = 'NaN'::numeric OR OLD.units = 'Infinity'::numeric OR OLD.units = '-Infinity'::numeric THEN 0 ELSE OLD.units END) ELSE 0 END, 0)
             WHEN (CASE WHEN NEW.units IS NULL OR NEW.units = 'NaN'::numeric OR NEW.units = 'Infinity'::numeric OR NEW.units = '-Infinity'::numeric THEN 0 ELSE NEW.units END) = (CASE WHEN OLD.units IS NULL OR OLD.units = 'NaN'::numeric OR OLD.units = 'Infinity'::numeric OR OLD.units = '-Infinity'::numeric THEN 0 ELSE OLD.units END) THEN false
             WHEN NOT wallet_money_projected(NEW.wallet_id) THEN false
             ELSE CASE WHEN set_config('meshd.money_dh', (COALESCE(NULLIF(current_setting('meshd.money_dh', true), ''), '0')::numeric
                                               + ((CASE WHEN NEW.units IS NULL OR NEW.units = 'NaN'::numeric OR NEW.units = 'Infinity'::numeric OR NEW.units = '-Infinity'::numeric THEN 0 ELSE NEW.units END) - (CASE WHEN OLD.units IS NULL OR OLD.units = 'NaN'::numeric OR OLD.units = 'Infinity'::numeric OR OLD.units = '-Infinity'::numeric THEN 0 ELSE OLD.units END)))::text, true) IS NULL THEN false
                  WHEN current_setting('meshd.money_queued', true) = '1' THEN false
                  ELSE set_config('meshd.money_queued', '1', true) = '1' END END)
  EXECUTE FUNCTION wallet_money_pending_flush();

DROP TRIGGER IF EXISTS wallet_history_totals_delete ON wallet_history_balances;
CREATE CONSTRAINT TRIGGER wallet_history_totals_delete AFTER DELETE ON wallet_history_balances
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (wallet_money_note(0, -CASE WHEN wallet_money_projected(OLD.wallet_id)
                                   THEN (CASE WHEN OLD.units IS NULL OR OLD.units = 'NaN'::numeric OR OLD.units = 'Infinity'::numeric OR OLD.units = '-Infinity'::numeric THEN 0 ELSE OLD.units END) ELSE 0 END, 0))
  EXECUTE FUNCTION wallet_money_pending_flush();

DROP TRIGGER IF EXISTS wallet_cache_totals_insert ON wallet_balance_cache;
CREATE CONSTRAINT TRIGGER wallet_cache_totals_insert AFTER INSERT ON wallet_balance_cache
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (wallet_money_note(0, 0, (CASE WHEN NEW.balance IS NULL OR NEW.balance = 'NaN'::numeric OR NEW.balance = 'Infinity'::numeric OR NEW.balance = '-Infinity'::numeric THEN 0 ELSE NEW.balance END) * 1000000000))
  EXECUTE FUNCTION wallet_money_pending_flush();

DROP TRIGGER IF EXISTS wallet_cache_totals_update ON wallet_balance_cache;
CREATE CONSTRAINT TRIGGER wallet_cache_totals_update AFTER UPDATE ON wallet_balance_cache
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (CASE WHEN NEW.balance IS NOT DISTINCT FROM OLD.balance THEN false
             ELSE CASE WHEN set_config('meshd.money_dc', (COALESCE(NULLIF(current_setting('meshd.money_dc', true), ''), '0')::numeric
                                               + (((CASE WHEN NEW.balance IS NULL OR NEW.balance = 'NaN'::numeric OR NEW.balance = 'Infinity'::numeric OR NEW.balance = '-Infinity'::numeric THEN 0 ELSE NEW.balance END) - (CASE WHEN OLD.balance IS NULL OR OLD.balance = 'NaN'::numeric OR OLD.balance = 'Infinity'::numeric OR OLD.balance = '-Infinity'::numeric THEN 0 ELSE OLD.balance END)) * 1000000000))::text, true) IS NULL THEN false
                  WHEN current_setting('meshd.money_queued', true) = '1' THEN false
                  ELSE set_config('meshd.money_queued', '1', true) = '1' END END)
  EXECUTE FUNCTION wallet_money_pending_flush();

DROP TRIGGER IF EXISTS wallet_cache_totals_delete ON wallet_balance_cache;
CREATE CONSTRAINT TRIGGER wallet_cache_totals_delete AFTER DELETE ON wallet_balance_cache
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN (wallet_money_note(0, 0, -(CASE WHEN OLD.balance IS NULL OR OLD.balance = 'NaN'::numeric OR OLD.balance = 'Infinity'::numeric OR OLD.balance = '-Infinity'::numeric THEN 0 ELSE OLD.balance END) * 1000000000))
  EXECUTE FUNCTION wallet_money_pending_flush();
