#include "meshd/ledger/certified_group_rows.h"

#include <array>
#include <set>
#include <string_view>

#include "meshd/frame/canonical.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/wallets/signed_message_once.h"
#include "platform/db/param.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using db::Statement;

// One table's write of a member, as the member's own statement makes it, and
// the same write for the whole run: each of its parameters becomes an array
// of the members' values, in arrival order. Array parameters of the member's
// form arrive as array literals, taken apart again by the set form. Document
// parameters (JSON texts, or JSON lists of them) are never put in an array
// literal: the run's documents go as one JSON list, which the server reads
// once, and the set form takes each out by its member's place.
constexpr size_t kMaxParams = 17;

struct setForm {
  std::string_view Prefix;  // how the member's statement begins
  size_t Params;
  // Parameters the member may send as NULL: the set form reads '' as NULL
  // there, so a member sending '' itself cannot join.
  std::array<bool, kMaxParams> Nullable{};
  enum Use { Set, Last, Never } How = Set;  // Last: a single row each member sets again
  std::string_view SetSQL;
  std::array<bool, kMaxParams> Documents{};
  // The form used when every member of the run also has its finishing rows
  // in the run (see finishedInRun); empty: SetSQL.
  std::string_view FinishedSQL = {};
};

constexpr std::array<bool, kMaxParams> at(std::initializer_list<size_t> places) {
  std::array<bool, kMaxParams> out{};
  for (size_t i : places) out[i] = true;
  return out;
}

// The votes of each member under its round or its batch, in its order.
std::string votesSQL(std::string_view name, std::string_view table, std::string_view key, std::string_view id) {
  const std::string k(key);
  return ", " + std::string(name) + " AS (INSERT INTO " + std::string(table) + " (" + k +
         ", peer_id, vote, signature, payload, created_at)"
         " SELECT v." + std::string(id) + ", w.p, 'approve', NULLIF(w.s, ''), v.vd -> (w.k::int - 1), now()"
         " FROM v CROSS JOIN LATERAL unnest(v.vp::text[], v.vs::text[]) WITH ORDINALITY AS w(p, s, k)"
         " ORDER BY v.n, w.k ON CONFLICT (" + k +
         ", peer_id) DO UPDATE SET vote = 'approve', signature = EXCLUDED.signature,"
         " payload = EXCLUDED.payload, created_at = now())";
}

// The certificate rows of the members, each document read once, and their votes; with the
// immutability check, which sees the rows as they were before the statement.
// finished: every member's finishing rows follow in the same run, so the
// intent is written as they leave it (applied) and the mempool entry they
// delete again is not written.
std::string certificateRowsSetSQL(bool check, bool finished) {
  const std::string status = finished ? "'applied'" : "'proposed'";
  return std::string(
             "WITH d AS MATERIALIZED (SELECT $3::jsonb AS docs, $13::jsonb AS quorums, $16::jsonb AS votes),"
             " v AS MATERIALIZED (SELECT u.*, d.docs -> (u.n::int - 1) AS doc,"
             " d.quorums -> (u.n::int - 1) AS quorum, d.votes -> (u.n::int - 1) AS vd"
             " FROM d, unnest($1::text[], $2::text[], $4::text[],"
             " $5::text[], $6::text[], $7::bigint[], $8::text[], $9::text[], $10::bigint[], $11::text[],"
             " $12::text[], $14::text[], $15::text[], $17::text[]) WITH ORDINALITY"
             " AS u(intent, op, peer, mp, round, height, bh, batch, epoch, prev, ch, vp, vs, md5, n)),") +
         (check ? " c AS MATERIALIZED (SELECT ledger_certificate_must_match(s.ledger_height, v.ch, v.doc)"
                  " FROM v JOIN ledger_certificates s ON s.ledger_height = v.height"
                  " WHERE s.certificate_hash <> v.ch OR s.payload <> v.doc),"
                : "") +
         " i AS (INSERT INTO ledger_intents (intent_id, operation, payload, status, accepted_by_peer)"
         " SELECT intent, op, doc, " + status + ", NULLIF(peer, '') FROM v ORDER BY n"
         " ON CONFLICT (intent_id) DO UPDATE SET operation = EXCLUDED.operation, payload = EXCLUDED.payload,"
         " status = " + status + ", updated_at = now())," +
         (finished ? ""
                   : " m AS (INSERT INTO ledger_mempool (intent_id, priority, payload_hash) SELECT intent, 0, mp"
                     " FROM v ORDER BY n ON CONFLICT (intent_id) DO UPDATE SET last_seen_at = now(),"
                     " payload_hash = EXCLUDED.payload_hash),") +
         " r AS (INSERT INTO ledger_rounds (round_id, proposer_peer_id, ledger_height, proposal_hash,"
         " payload, status) SELECT round, NULLIF(peer, ''), height, bh, doc, 'committed' FROM v ORDER BY n"
         " ON CONFLICT (round_id) DO UPDATE SET payload = EXCLUDED.payload, status = 'committed',"
         " updated_at = now()),"
         " b AS (INSERT INTO ledger_batches (batch_id, shard_id, membership_epoch, ledger_height, batch_hash,"
         " prev_ledger_hash, payload, status) SELECT batch, 0, epoch, height, bh, NULLIF(prev, ''),"
         " doc, 'certified' FROM v ORDER BY n ON CONFLICT (batch_id) DO UPDATE SET"
         " payload = EXCLUDED.payload, status = 'certified', updated_at = now())" +
         votesSQL("vr", "ledger_votes", "round_id", "round") + votesSQL("vb", "ledger_batch_votes", "batch_id", "batch") +
         " INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash, committed_by_peer_id,"
         " quorum, payload, payload_md5) SELECT height, round, ch, NULLIF(peer, ''), quorum, doc, NULLIF(md5, '')"
         " FROM v" +
         (check ? " WHERE NOT EXISTS (SELECT FROM c)" : "") +
         " ORDER BY n ON CONFLICT (ledger_height) DO NOTHING";
}

// The intents (intent, n) applied, in their order, each found through its
// key and written through the conflict with itself, as the keys' rows are
// (certifiedKeysAppliedSQL). An intent without a row gets none.
std::string appliedIntentsSQL(std::string_view intents) {
  return "INSERT INTO ledger_intents (intent_id, operation, status) SELECT r.intent_id, r.operation,"
         " 'applied' FROM (" +
         std::string(intents) +
         ") x CROSS JOIN LATERAL (SELECT intent_id, operation FROM ledger_intents WHERE intent_id = x.intent"
         " LIMIT 1) r ORDER BY x.n ON CONFLICT (intent_id) DO UPDATE SET status = 'applied', updated_at = now()";
}

// The finishing rows of the members: applied transactions, apply log, intent
// applied, mempool entry gone, keys applied. finished: the run's certificate
// rows already wrote the intents applied.
std::string finishingSetSQL(bool finished) {
  return std::string(
             "WITH v AS MATERIALIZED (SELECT u.*, (SELECT payload FROM ledger_rounds WHERE round_id = u.rid) AS doc"
             " FROM unnest($1::text[], $2::bigint[], $3::text[], $4::text[],"
             " $5::text[], $6::text[], $7::text[]) WITH ORDINALITY AS u(hs, height, ch, rid, intent, ks, md5, n)),"
             " a AS (INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload, payload_md5)"
             " SELECT x.h, v.height, v.ch, v.doc, NULLIF(v.md5, '')"
             " FROM v CROSS JOIN LATERAL unnest(v.hs::text[])"
             " WITH ORDINALITY AS x(h, k) ORDER BY v.n, x.k ON CONFLICT (tx_hash) DO NOTHING),"
             " l AS (INSERT INTO ledger_apply_log (ledger_height, certificate_hash, apply_status, payload)"
             " SELECT height, ch, 'applied', doc FROM v"
             " ORDER BY n ON CONFLICT (ledger_height, certificate_hash) DO UPDATE SET apply_status = 'applied',"
             " payload = EXCLUDED.payload),") +
         (finished ? "" : " i AS (" + appliedIntentsSQL("SELECT intent, n FROM v") + "),") +
         " m AS (DELETE FROM ledger_mempool WHERE intent_id = ANY(ARRAY(SELECT intent FROM v)))" +
         " " + certifiedKeysAppliedSQL("SELECT DISTINCT ON (key) key, v.height FROM v CROSS JOIN LATERAL unnest(v.ks::text[]) AS key"
                                       " ORDER BY key, v.n DESC");
}

// The forms of the certificate rows, with and without the check: the members
// of one run all have the same. And the form of the finishing rows.
constexpr size_t kCheckedRows = 0, kUncheckedRows = 1, kFinishing = 8;  // places in setForms()
constexpr size_t kForms = 12;

// In the order a member writes its tables.
const std::array<setForm, kForms>& setForms() {
  static const std::string checked = certificateRowsSetSQL(true, false);
  static const std::string unchecked = certificateRowsSetSQL(false, false);
  static const std::string checkedFinished = certificateRowsSetSQL(true, true);
  static const std::string uncheckedFinished = certificateRowsSetSQL(false, true);
  static const std::string finishing = finishingSetSQL(false);
  static const std::string finishingFinished = finishingSetSQL(true);
  static const std::array<setForm, kForms> forms = {{
      {"WITH d AS MATERIALIZED (SELECT $3::jsonb AS doc), c AS MATERIALIZED (SELECT ledger_certificate_must_match(",
       17, at({3, 10, 16}), setForm::Set, checked, at({2, 12, 15}), checkedFinished},
      {"WITH d AS MATERIALIZED (SELECT $3::jsonb AS doc), i AS (INSERT INTO ledger_intents ", 17,
       at({3, 10, 16}), setForm::Set, unchecked, at({2, 12, 15}), uncheckedFinished},
      {"INSERT INTO ttx (", 7, at({6}), setForm::Set,
       "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
       " SELECT decode(h, 'hex'), s, r, a, decode(g, 'hex'), c, NULLIF(m, '')"
       " FROM unnest($1::text[], $2::text[], $3::text[], $4::bigint[], $5::text[], $6::bigint[], $7::text[])"
       " WITH ORDINALITY AS t(h, s, r, a, g, c, m, n) ORDER BY n"},
      {"INSERT INTO wallet_transaction_index",
       6,
       {},
       setForm::Set,
       "INSERT INTO wallet_transaction_index"
       " (wallet_id, tx_hash, direction, sender, receiver, counterparty, amount, created_at, memo)"
       " SELECT side.w, decode(m.h, 'hex'), side.d, m.s, m.r, side.cp, m.a, m.c, m.memo"
       " FROM unnest($1::text[], $2::text[], $3::text[], $4::bigint[], $5::bigint[], $6::text[])"
       " WITH ORDINALITY AS m(h, s, r, a, c, memo, n)"
       " CROSS JOIN LATERAL (VALUES (m.s, 'out'::wallet_direction, m.r, 1), (m.r, 'in'::wallet_direction,"
       " m.s, 2)) AS side(w, d, cp, k)"
       " ORDER BY m.n, side.k ON CONFLICT (wallet_id, tx_hash, direction) DO NOTHING"},
      // The certificate as the member's round holds it.
      {"INSERT INTO wallet_ledger_transfers (",
       10,
       {},
       setForm::Set,
       "INSERT INTO wallet_ledger_transfers (tx_hash, sender, receiver, amount_units, status, reason,"
       " reference_type, reference_id, idempotency_key, created_at, settled_at, metadata_json)"
       " SELECT decode(h, 'hex'), s, r, u::numeric, 'settled', rs, rt, ri, k, c, c,"
       " (SELECT payload FROM ledger_rounds WHERE round_id = t.rid)"
       " FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[],"
       " $8::text[], $9::bigint[], $10::text[]) WITH ORDINALITY AS t(h, s, r, u, rs, rt, ri, k, c, rid, n)"
       " ORDER BY n"},
      // Each wallet ends with what the last member moving it left.
      {"INSERT INTO wallet_ledger_projection (",
       3,
       {},
       setForm::Set,
       "INSERT INTO wallet_ledger_projection (wallet_id, balance, ledger_height, payload)"
       " SELECT w, b, h, '{}'::jsonb FROM (SELECT DISTINCT ON (x.w) x.w, x.b, v.h"
       " FROM unnest($1::text[], $2::text[], $3::bigint[]) WITH ORDINALITY AS v(ws, bs, h, n)"
       " CROSS JOIN LATERAL unnest(v.ws::text[], v.bs::numeric[]) WITH ORDINALITY AS x(w, b, k)"
       " ORDER BY x.w, v.n DESC, x.k DESC) last ORDER BY w"
       " ON CONFLICT (wallet_id) DO UPDATE SET balance = EXCLUDED.balance,"
       " ledger_height = EXCLUDED.ledger_height, updated_at = now()"},
      {"INSERT INTO wallet_balance_cache (",
       2,
       {},
       setForm::Set,
       "INSERT INTO wallet_balance_cache (wallet_id, balance, updated_at)"
       " SELECT w, b::numeric, CURRENT_TIMESTAMP FROM (SELECT DISTINCT ON (w) w, b"
       " FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS v(w, b, n) ORDER BY w, n DESC) last"
       " ORDER BY w ON CONFLICT (wallet_id) DO UPDATE SET balance = EXCLUDED.balance,"
       " updated_at = CURRENT_TIMESTAMP"},
      {"INSERT INTO total_circulation_cache (", 1, {}, setForm::Last, {}},
      {"WITH a AS (INSERT INTO ledger_applied_txs ", 7, at({6}), setForm::Set, finishing, {}, finishingFinished},
      // The cache state is the group's own (after its last member): never a member's here.
      {"UPDATE wallet_balance_cache_state ", 0, {}, setForm::Never, {}},
      {"INSERT INTO wallet_signed_message_uses (",
       5,
       {},
       setForm::Set,
       "INSERT INTO wallet_signed_message_uses (sender_wallet_id, message_digest, kind, idempotency_key,"
       " tx_hash) SELECT x.s, x.d, x.k, x.i, x.h FROM unnest($1::text[], $2::text[], $3::text[], $4::text[],"
       " $5::text[]) WITH ORDINALITY AS v(ss, ds, ks, ik, th, n) CROSS JOIN LATERAL unnest(v.ss::text[],"
       " v.ds::text[], v.ks::text[], v.ik::text[], v.th::text[]) WITH ORDINALITY AS x(s, d, k, i, h, o)"
       " ORDER BY v.n, x.o"},
      {"INSERT INTO relay_outbox (",
       4,
       {},
       setForm::Set,
       "INSERT INTO relay_outbox (stream, aggregate_id, event_type, payload_hash, payload_json)"
       " SELECT 'settlement', a, e, h, (SELECT $4::jsonb) -> (v.n::int - 1) FROM unnest($1::text[], $2::text[],"
       " $3::text[]) WITH ORDINALITY AS v(a, e, h, n) ORDER BY n ON CONFLICT (stream, payload_hash) DO "
       "NOTHING",
       at({3})},
  }};
  return forms;
}

// The members' documents at one place as one JSON list, in arrival order.
std::string documentList(const std::vector<const Statement*>& members, size_t place) {
  size_t size = 2 + members.size();
  for (const Statement* st : members) size += st->params[place].text().size();
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += members[i]->params[place].text();
  }
  out.push_back(']');
  return out;
}

// The forms of a run of batches: each member's money statements carry arrays
// of its items, taken apart again per member, in item order.
const std::array<setForm, kForms>& batchSetForms() {
  static const std::array<setForm, kForms> forms = [] {
    std::array<setForm, kForms> out = setForms();
    for (auto& f : out) {
      const std::string_view prefix = f.Prefix;
      if (prefix == "INSERT INTO ttx (") {
        f = {prefix, 7, {}, setForm::Set,
             "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
             " SELECT decode(x.h, 'hex'), x.s, x.r, x.a, decode(x.g, 'hex'), x.c, NULLIF(x.m, '')"
             " FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[])"
             " WITH ORDINALITY AS v(hs, ss, rs, ams, gs, cs, ms, n)"
             " CROSS JOIN LATERAL unnest(v.hs::text[], v.ss::text[], v.rs::text[], v.ams::bigint[],"
             " v.gs::text[], v.cs::bigint[], v.ms::text[]) WITH ORDINALITY AS x(h, s, r, a, g, c, m, k)"
             " ORDER BY v.n, x.k"};
      } else if (prefix == "INSERT INTO wallet_transaction_index") {
        f = {prefix, 6, {}, setForm::Set,
             "INSERT INTO wallet_transaction_index"
             " (wallet_id, tx_hash, direction, sender, receiver, counterparty, amount, created_at, memo)"
             " SELECT side.w, decode(m.h, 'hex'), side.d, m.s, m.r, side.cp, m.a, m.c, NULLIF(m.memo, '')"
             " FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[])"
             " WITH ORDINALITY AS v(hs, ss, rs, ams, cs, memos, n)"
             " CROSS JOIN LATERAL unnest(v.hs::text[], v.ss::text[], v.rs::text[], v.ams::bigint[],"
             " v.cs::bigint[], v.memos::text[]) WITH ORDINALITY AS m(h, s, r, a, c, memo, k)"
             " CROSS JOIN LATERAL (VALUES (m.s, 'out'::wallet_direction, m.r, 1), (m.r, 'in'::wallet_direction,"
             " m.s, 2)) AS side(w, d, cp, o)"
             " ORDER BY v.n, m.k, side.o ON CONFLICT (wallet_id, tx_hash, direction) DO NOTHING"};
      } else if (prefix == "INSERT INTO wallet_ledger_transfers (") {
        f = {prefix, 10, {}, setForm::Set,
             "WITH v AS MATERIALIZED (SELECT hs, ss, rs, us, rss, rts, ris, ks, cs,"
             " (SELECT payload FROM ledger_rounds WHERE round_id = rid) AS doc, n"
             " FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[],"
             " $8::text[], $9::text[], $10::text[]) WITH ORDINALITY"
             " AS v(hs, ss, rs, us, rss, rts, ris, ks, cs, rid, n))"
             " INSERT INTO wallet_ledger_transfers (tx_hash, sender, receiver, amount_units, status, reason,"
             " reference_type, reference_id, idempotency_key, created_at, settled_at, metadata_json)"
             " SELECT decode(x.h, 'hex'), x.s, x.r, x.u::numeric, 'settled', x.rs, x.rt, x.ri, x.k, x.c, x.c, v.doc"
             " FROM v CROSS JOIN LATERAL unnest(v.hs::text[], v.ss::text[], v.rs::text[], v.us::text[],"
             " v.rss::text[], v.rts::text[], v.ris::text[], v.ks::text[], v.cs::bigint[])"
             " WITH ORDINALITY AS x(h, s, r, u, rs, rt, ri, k, c, o)"
             " ORDER BY v.n, x.o"};
      } else if (prefix == "INSERT INTO wallet_balance_cache (") {
        f = {prefix, 2, {}, setForm::Set,
             "INSERT INTO wallet_balance_cache (wallet_id, balance, updated_at)"
             " SELECT w, b::numeric, CURRENT_TIMESTAMP FROM (SELECT DISTINCT ON (x.w) x.w, x.b"
             " FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS v(ws, bs, n)"
             " CROSS JOIN LATERAL unnest(v.ws::text[], v.bs::text[]) AS x(w, b)"
             " ORDER BY x.w, v.n DESC) last"
             " ORDER BY w ON CONFLICT (wallet_id) DO UPDATE SET balance = EXCLUDED.balance,"
             " updated_at = CURRENT_TIMESTAMP"};
      }
    }
    return out;
  }();
  return forms;
}

// The form of a member's statement, or none.
std::optional<size_t> formOf(const std::array<setForm, kForms>& forms, const Statement& st) {
  for (size_t i = 0; i < forms.size(); ++i) {
    if (st.sql.starts_with(forms[i].Prefix) && st.params.size() == forms[i].Params) return i;
  }
  return std::nullopt;
}

// Whether each member of the run writes one certificate's rows and then that
// certificate's finishing rows, every member its own intent. Then nothing of
// the run reads an intent or a mempool entry between the two statements, and
// they can write the rows as the finishing rows leave them.
bool finishedInRun(const std::array<setForm, kForms>& forms, const certifiedGroupRun& run) {
  if (!forms[kFinishing].Prefix.starts_with("WITH a AS (INSERT INTO ledger_applied_txs")) return false;
  std::set<std::string_view> intents;
  for (const auto& writes : run.Writes) {
    const Statement* certificate = nullptr;
    const Statement* finishing = nullptr;
    for (const auto& st : writes) {
      const auto form = formOf(forms, st);
      if (form == kCheckedRows || form == kUncheckedRows) {
        if (certificate || finishing) return false;
        certificate = &st;
      } else if (form == kFinishing) {
        if (!certificate || finishing) return false;
        finishing = &st;
      }
    }
    if (!finishing) return false;
    const std::string_view intent = certificate->params[0].text();
    if (finishing->params[4].text() != intent || !intents.insert(intent).second) return false;
  }
  return true;
}

// The history rows the members' own ttx rows would have written and the
// run's one statement does not: a wallet some member moves whose movement
// over the run is nothing. A row there already keeps its units.
std::optional<Statement> zeroNetHistoryRows(const certifiedGroupRun& run) {
  std::vector<std::string> wallets;
  for (const auto& w : run.Moved)
    if (auto it = run.Net.find(w); it != run.Net.end() && it->second == 0) wallets.push_back(w);
  if (wallets.empty()) return std::nullopt;
  return Statement{
      "INSERT INTO wallet_history_balances (wallet_id, units) SELECT w, 0 FROM unnest($1::text[]) AS w"
      " ORDER BY w ON CONFLICT (wallet_id) DO NOTHING",
      {db::array_literal(wallets)}};
}

std::vector<Statement> inOrder(const certifiedGroupRun& run) {
  std::vector<Statement> out;
  for (const auto& writes : run.Writes) out.insert(out.end(), writes.begin(), writes.end());
  return out;
}

}  // namespace

bool certifiedGroupRun::mayJoin(const certifiedPreparedTransfer& p, bool delegatedRead) const {
  if (Batches && !empty()) return false;
  const auto& r = p.Request;
  const auto& m = p.Metadata;
  if (!p.HoldID.empty() || (m.DSRRuleID > 0 && !delegatedRead) || r.ReferenceType == kRewardPayoutReference)
    return false;
  if (r.FromWalletID == r.ToWalletID) return false;
  if (Keys.contains(r.IdempotencyKey) || TxHashes.contains(p.TxHashText)) return false;
  if (!m.SignedMessage.empty() && Seeds.contains(wallets::signedMessageSeed(m.SignedMessage))) return false;
  return true;
}

void certifiedGroupRun::carryInto(const walletTransferRequest& r, certifiedMoneyFigures& f) const {
  auto carried = [](const std::map<std::string, frame::BigInt>& m, const std::string& wallet,
                    frame::BigInt& into) {
    if (auto it = m.find(wallet); it != m.end()) into = it->second;
  };
  carried(History, r.FromWalletID, f.Snapshot.SenderUnits);
  carried(History, r.ToWalletID, f.Snapshot.ReceiverUnits);
  if (Positive) f.Snapshot.PositiveSupply = *Positive;
  carried(Projection, r.FromWalletID, f.SenderProjection);
  carried(Projection, r.ToWalletID, f.ReceiverProjection);
}

void certifiedGroupRun::add(const certifiedPreparedTransfer& p, const certifiedMoneyFigures& f,
                            int64_t height, std::string certificateHash, std::vector<Statement> writes) {
  if (empty()) Batches = false;
  const auto& r = p.Request;
  const auto& s = f.Snapshot;
  Next = {height + 1, std::move(certificateHash)};
  Projection[r.FromWalletID] = f.SenderProjection - p.Amount;
  Projection[r.ToWalletID] = f.ReceiverProjection + p.Amount;
  History[r.FromWalletID] = s.SenderUnits - p.Amount;
  History[r.ToWalletID] = s.ReceiverUnits + p.Amount;
  Positive = wallets::futurePositiveSupply(s.SenderUnits, s.ReceiverUnits, s.MintedUnits, s.PositiveSupply,
                                           p.Amount);
  Keys.insert(r.IdempotencyKey);
  TxHashes.insert(p.TxHashText);
  if (!p.Metadata.SignedMessage.empty()) Seeds.insert(wallets::signedMessageSeed(p.Metadata.SignedMessage));
  moved({{r.FromWalletID, -p.Amount}, {r.ToWalletID, p.Amount}});
  Writes.push_back(std::move(writes));
}

void certifiedGroupRun::moved(const std::map<std::string, frame::BigInt>& deltas) {
  for (const auto& [wallet, delta] : deltas) {
    if (delta == 0) continue;
    Net[wallet] += delta;
    Moved.insert(wallet);
  }
}

bool certifiedGroupRun::mayJoinBatch(const std::vector<certifiedWalletBatchItem>& items) const {
  if (!Batches && !empty()) return false;
  if (items.empty()) return false;
  std::set<std::string> keys, hashes;
  for (const auto& item : items) {
    const auto& r = item.Req;
    const auto& m = item.Metadata;
    if (!m.BalanceHoldID.empty() || m.DSRRuleID > 0 || !m.SignedMessage.empty() ||
        r.ReferenceType == kRewardPayoutReference || r.FromWalletID == r.ToWalletID)
      return false;
    if (Keys.contains(r.IdempotencyKey) || TxHashes.contains(item.TxHashHex)) return false;
    if (!keys.insert(r.IdempotencyKey).second || !hashes.insert(item.TxHashHex).second) return false;
  }
  return true;
}

void certifiedGroupRun::carryIntoBatch(std::map<std::string, frame::BigInt>* projection,
                                       std::map<std::string, frame::BigInt>* history,
                                       frame::BigInt* positive) const {
  auto carried = [](const std::map<std::string, frame::BigInt>& from, std::map<std::string, frame::BigInt>* into) {
    if (!into) return;
    for (auto& [wallet, units] : *into)
      if (auto it = from.find(wallet); it != from.end()) units = it->second;
  };
  carried(Projection, projection);
  carried(History, history);
  if (positive && Positive) *positive = *Positive;
}

void certifiedGroupRun::addBatch(const std::vector<certifiedWalletBatchItem>& items,
                                 const certifiedWalletBatchBalancePlan& plan, int64_t height,
                                 std::string certificateHash, std::vector<Statement> writes) {
  if (empty()) Batches = true;
  Next = {height + 1, std::move(certificateHash)};
  for (const auto& [wallet, after] : plan.Future) Projection[wallet] = after;
  for (const auto& [wallet, after] : plan.HistoryAfter) History[wallet] = after;
  if (plan.FuturePositive) Positive = *plan.FuturePositive;
  std::map<std::string, frame::BigInt> deltas;
  for (const auto& item : items) {
    Keys.insert(item.Req.IdempotencyKey);
    TxHashes.insert(item.TxHashHex);
    deltas[item.Req.FromWalletID] -= item.Amount;
    deltas[item.Req.ToWalletID] += item.Amount;
  }
  moved(deltas);
  Writes.push_back(std::move(writes));
}

std::vector<Statement> certifiedGroupRunStatements(const certifiedGroupRun& run, bool* setWise) {
  if (setWise) *setWise = false;
  if (run.Writes.size() < 2) return inOrder(run);
  const auto& forms = run.Batches ? batchSetForms() : setForms();
  // Per form: each member's statements of it, in arrival order.
  std::vector<std::vector<const Statement*>> byForm(forms.size());
  for (const auto& writes : run.Writes) {
    for (const auto& st : writes) {
      auto form = formOf(forms, st);
      if (!form) return inOrder(run);
      const setForm& f = forms[*form];
      if (f.How == setForm::Never) return inOrder(run);
      for (size_t i = 0; i < st.params.size(); ++i) {
        const auto& param = st.params[i];
        if (param.is_null() ? !f.Nullable[i] : (f.Nullable[i] && param.text().empty())) return inOrder(run);
      }
      byForm[*form].push_back(&st);
    }
  }
  // One run never mixes checked and unchecked certificates: their rows would
  // not keep the members' order.
  if (!byForm[kCheckedRows].empty() && !byForm[kUncheckedRows].empty()) return inOrder(run);
  const bool finished = finishedInRun(forms, run);
  std::vector<Statement> out;
  for (size_t i = 0; i < forms.size(); ++i) {
    const auto& members = byForm[i];
    if (members.empty()) continue;
    const setForm& f = forms[i];
    if (f.How == setForm::Last) {
      out.push_back(*members.back());
      continue;
    }
    Statement set{std::string(finished && !f.FinishedSQL.empty() ? f.FinishedSQL : f.SetSQL), {}};
    set.params.reserve(f.Params);
    std::vector<std::string> column;
    column.reserve(members.size());
    for (size_t c = 0; c < f.Params; ++c) {
      if (f.Documents[c]) {
        set.params.emplace_back(documentList(members, c));
        continue;
      }
      column.clear();
      for (const Statement* st : members) column.push_back(st->params[c].text());
      set.params.emplace_back(db::array_literal(column));
    }
    out.push_back(std::move(set));
    if (f.Prefix == "INSERT INTO ttx (") {
      if (auto rows = zeroNetHistoryRows(run)) out.push_back(std::move(*rows));
    }
  }
  if (setWise) *setWise = true;
  return out;
}

}  // namespace meshd::ledger
