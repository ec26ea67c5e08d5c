/*
 * Answers the console's wallet, transaction, DSR, ZK and service sections with JSON read from the
 * database. Each handler refuses with 503 when there is no pool, makes one context with a deadline
 * for all its reads, and then lets the path decide: segment 0 is the section, and a further
 * segment selects one record or a sub-view instead of the list. The first four sections read
 * through the functions of ExplorerReads, which may be absent, so each is tested before it is
 * called. The service section asks the service registry directly.
 */
#include <chrono>

#include "meshd/console/routes/raw_sections.h"
#include "meshd/console/state.h"
#include "meshd/console/view_model.h"
#include "meshd/explorer/reads/reads.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/services/routes/read_routes.h"
#include "meshd/zk/routes/admin_views.h"
#include "meshd/zk/storage_lease_settings.h"

namespace meshd::console {

namespace {

// The budget of a whole section, not of one read. The ZK overview makes several reads in a row and
// they all draw on it.
constexpr auto kSectionLimit = std::chrono::milliseconds(2500);
constexpr std::string_view kNoDatabase = "database is required for this admin section";
// Said by a read whose explorer function this node does not carry.
constexpr std::string_view kExplorerUnwired = "explorer reads are not available on this node";

// The time starts to run with this call, so a handler calls it once and passes the result on. A
// second call would give later reads a fresh 2.5 seconds.
platform::Context explorerSectionContext() {
  return platform::Context().with_timeout(kSectionLimit);
}

// A segment as an identifier: trimmed, then decoded once as a path segment;
// a bad escape gives the empty identifier.
std::string explorerSegmentID(const Segments& seg, std::size_t i) {
  // An index past the end also gives the empty identifier. Trimming comes before decoding, so a
  // plain space goes and an encoded one stays: " ab%20" becomes "ab ".
  if (i >= seg.size()) return {};
  auto d = platform::http::percent_decode(frame::trimSpace(seg[i]), false);
  return d ? *d : std::string();
}

// Looks at the text before decoding. A blank segment counts as none, so the handler falls through
// to the list.
bool explorerHasSegment(const Segments& seg, std::size_t i) {
  return i < seg.size() && !frame::trimSpace(seg[i]).empty();
}

// The pointer leads into the providers object and is not owned by the caller. It is null when the
// node has no providers, so a handler tests it before any of the functions behind it.
const ExplorerReads* explorerReads(frame::App& app) {
  auto* p = consoleProviders(app);
  return p ? &p->explorer : nullptr;
}

Json explorerWithSection(Json page, std::string_view section, Json mutations) {
  // The keyed writes below need an object, so any other page is replaced by an empty one. The
  // three keys overwrite fields of the same name that the page brought along.
  if (!page.is_object()) page = Json::object();
  page["ok"] = Json(true);
  page["section"] = Json(section);
  page["mutations"] = std::move(mutations);
  return page;
}

// This helper and those after it only name the actions of a section; nothing is carried out here.
Json walletActions() {
  return consoleMutationsBlock({"transfer", "mint-payout", "ledger-write"});
}
Json txActions() {
  return consoleMutationsBlock({"verify-signature"});
}
Json dsrActions() {
  return consoleMutationsBlock({"pause", "revoke", "update-status"});
}
Json zkActions() {
  return consoleMutationsBlock({"coupon-create", "block-sign", "top-up"});
}
Json agentActions() {
  return consoleMutationsBlock({"agent-allow", "agent-deny", "agent-revoke", "reverify"});
}
Json serviceActions() {
  return consoleMutationsBlock({"service-update", "agent-allow", "agent-deny", "agent-revoke", "reverify"});
}

// A hash as the explorer accepts one: 32 or 64 hex digits.
bool explorerHashForm(std::string_view h) {
  // Capital letters are refused, so the caller has to lower-case the hash first.
  if (h.size() != 32 && h.size() != 64) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Copies the query and settles its page size; the other fields pass through unchanged.
Json adminExplorerListPayload(const Json& query) {
  Json out = query.is_object() ? query : Json::object();
  // Missing and unreadable sizes give 100, and so do zero and negative ones, while large ones are
  // cut: "-5" becomes 100 and "251" becomes 250.
  int64_t n = frame::explorerPayloadInt(query, 100, {"per_page"});
  if (n <= 0) n = 100;
  if (n > 250) n = 250;
  // Written back as text, the form in which query values arrive.
  out["per_page"] = Json(std::to_string(n));
  return out;
}

SectionAnswer adminWallets(frame::App& app, const platform::http::Request& /*req*/, const Segments& seg,
                           const Json& query) {
  if (!app.hotPool()) return adminSectionError("wallets", 503, "DATABASE_NOT_CONFIGURED", kNoDatabase);
  const auto ctx = explorerSectionContext();
  const ExplorerReads* x = explorerReads(app);
  if (explorerHasSegment(seg, 1)) {
    // The detail function is tested only on this path, so a node that lacks it can still serve the
    // list.
    if (!x || !x->walletDetail)
      return adminSectionError("wallets", 503, "WALLET_DETAIL_FAILED", kExplorerUnwired);
    auto d = x->walletDetail(app, ctx, explorerSegmentID(seg, 1));
    if (!d) return adminSectionError("wallets", 503, "WALLET_DETAIL_FAILED", d.error().message());
    // A null result means that the read worked and found nothing. It has to be told apart from the
    // failed read above, which is a 503.
    if (d->is_null()) return adminSectionError("wallets", 404, "WALLET_NOT_FOUND", "wallet not found");
    return {Json::obj({{"ok", Json(true)},
                       {"section", Json("wallets")},
                       {"wallet", *d},
                       {"mutations", walletActions()}}),
            200};
  }
  if (!x || !x->wallets) return adminSectionError("wallets", 503, "WALLETS_READ_FAILED", kExplorerUnwired);
  auto page = x->wallets(app, ctx, adminExplorerListPayload(query), 100, 250);
  if (!page) return adminSectionError("wallets", 503, "WALLETS_READ_FAILED", page.error().message());
  return {explorerWithSection(std::move(*page), "wallets", walletActions()), 200};
}

SectionAnswer adminTransactions(frame::App& app, const platform::http::Request& /*req*/, const Segments& seg,
                                const Json& query) {
  if (!app.hotPool()) return adminSectionError("transactions", 503, "DATABASE_NOT_CONFIGURED", kNoDatabase);
  const auto ctx = explorerSectionContext();
  const ExplorerReads* x = explorerReads(app);
  if (explorerHasSegment(seg, 1)) {
    std::string hash = frame::asciiLower(frame::trimSpace(seg[1]));
    auto decoded = platform::http::percent_decode(hash, false);
    // A bad escape leaves the hash empty. The form check then refuses it with 400, so no read is
    // made for it.
    hash = decoded ? *decoded : std::string();
    // A malformed hash is the caller's mistake, not a database outage.
    if (!explorerHashForm(hash))
      return adminSectionError("transactions", 400, "TRANSACTION_HASH_INVALID",
                               "transaction hash must be 32 or 64 hex digits");
    // Tested after the form check, so a malformed hash gets its 400 even on a node without
    // explorer reads.
    if (!x || !x->transactionDetail)
      return adminSectionError("transactions", 503, "TRANSACTION_DETAIL_FAILED", kExplorerUnwired);
    auto d = x->transactionDetail(app, ctx, hash);
    if (!d) return adminSectionError("transactions", 503, "TRANSACTION_DETAIL_FAILED", d.error().message());
    if (d->is_null())
      return adminSectionError("transactions", 404, "TRANSACTION_NOT_FOUND", "transaction not found");
    // The verify view reuses the detail already read and picks three fields from it, with null for
    // one that is missing. Any other third segment is ignored and the full transaction is
    // returned.
    if (seg.size() > 2 && frame::trimSpace(seg[2]) == "verify") {
      auto pick = [&](std::string_view k) {
        const Json* v = d->find(k);
        return v ? *v : Json();
      };
      return {Json::obj({{"ok", Json(true)},
                         {"section", Json("transactions")},
                         {"tx_hash", Json(hash)},
                         {"signature_verification", pick("signature_verification")},
                         {"transaction_origin", pick("transaction_origin")},
                         {"signed_payload", pick("signed_payload")}}),
              200};
    }
    return {Json::obj({{"ok", Json(true)},
                       {"section", Json("transactions")},
                       {"transaction", *d},
                       {"mutations", txActions()}}),
            200};
  }
  // The filter check is required as well as the read itself: without it, the list is refused
  // rather than read with unchecked filters.
  if (!x || !x->validateTransactionFilters || !x->transactions)
    return adminSectionError("transactions", 503, "TRANSACTIONS_READ_FAILED", kExplorerUnwired);
  // An object means a rejection and carries its code and message; any other result lets the read
  // go on. The check sees the query as it came, before the page size is settled.
  if (Json rejected = x->validateTransactionFilters(query); rejected.is_object())
    return adminSectionError("transactions", 400, frame::relayString(frame::member(rejected, "code")),
                             frame::relayString(frame::member(rejected, "message")));
  auto page = x->transactions(app, ctx, adminExplorerListPayload(query), 100, 250);
  if (!page)
    return adminSectionError("transactions", 503, "TRANSACTIONS_READ_FAILED", page.error().message());
  return {explorerWithSection(std::move(*page), "transactions", txActions()), 200};
}

SectionAnswer adminDSR(frame::App& app, const platform::http::Request& /*req*/, const Segments& seg,
                       const Json& query) {
  if (!app.hotPool()) return adminSectionError("dsr", 503, "DATABASE_NOT_CONFIGURED", kNoDatabase);
  const auto ctx = explorerSectionContext();
  const ExplorerReads* x = explorerReads(app);
  if (explorerHasSegment(seg, 1)) {
    // The identifier must be a decimal number of at least 1, so "0" and "abc" give 400 before the
    // explorer is even looked for.
    auto id = frame::parseDecimalInt64(frame::trimSpace(seg[1]));
    if (!id || *id < 1) return adminSectionError("dsr", 400, "DSR_ID_INVALID", "invalid dsr id");
    if (!x || !x->dsrDetail) return adminSectionError("dsr", 503, "DSR_DETAIL_FAILED", kExplorerUnwired);
    auto d = x->dsrDetail(app, ctx, *id);
    if (!d) return adminSectionError("dsr", 503, "DSR_DETAIL_FAILED", d.error().message());
    if (d->is_null()) return adminSectionError("dsr", 404, "DSR_NOT_FOUND", "dsr rule not found");
    return {
        Json::obj({{"ok", Json(true)}, {"section", Json("dsr")}, {"rule", *d}, {"mutations", dsrActions()}}),
        200};
  }
  if (!x || !x->dsr) return adminSectionError("dsr", 503, "DSR_READ_FAILED", kExplorerUnwired);
  // The query goes on as it came. Unlike the wallet and transaction lists, no page size is settled
  // here.
  auto page = x->dsr(app, ctx, query);
  if (!page) return adminSectionError("dsr", 503, "DSR_READ_FAILED", page.error().message());
  return {explorerWithSection(std::move(*page), "dsr", dsrActions()), 200};
}

SectionAnswer adminZK(frame::App& app, const platform::http::Request& /*req*/, const Segments& seg,
                      const Json& query) {
  if (!app.hotPool()) return adminSectionError("zk", 503, "DATABASE_NOT_CONFIGURED", kNoDatabase);
  const auto ctx = explorerSectionContext();
  const ExplorerReads* x = explorerReads(app);
  Json out = Json::obj({{"ok", Json(true)}, {"section", Json("zk")}, {"mutations", zkActions()}});
  // A coupon needs a third segment. The path "zk/coupons" has two and falls through to the
  // overview below.
  if (seg.size() > 2 && seg[1] == "coupons") {
    if (!x || !x->zkCouponDetail)
      return adminSectionError("zk", 503, "ZK_COUPON_DETAIL_FAILED", kExplorerUnwired);
    auto d = x->zkCouponDetail(app, ctx, explorerSegmentID(seg, 2));
    if (!d) return adminSectionError("zk", 503, "ZK_COUPON_DETAIL_FAILED", d.error().message());
    if (d->is_null()) return adminSectionError("zk", 404, "ZK_COUPON_NOT_FOUND", "zk coupon not found");
    out["coupon"] = *d;
    return {std::move(out), 200};
  }
  // Both list functions are tested before the first read, so a node that carries just one of them
  // fails without spending a query.
  if (!x || !x->zkCoupons) return adminSectionError("zk", 503, "ZK_COUPONS_READ_FAILED", kExplorerUnwired);
  if (!x->zkActiveBlocks)
    return adminSectionError("zk", 503, "ZK_ACTIVE_BLOCKS_READ_FAILED", kExplorerUnwired);
  // One payload serves both lists, so page 2 turns the page of the coupons and of the active
  // blocks together.
  const Json payload = adminExplorerListPayload(query);
  auto coupons = x->zkCoupons(app, ctx, payload, 100, 250);
  if (!coupons) return adminSectionError("zk", 503, "ZK_COUPONS_READ_FAILED", coupons.error().message());
  auto blocks = x->zkActiveBlocks(app, ctx, payload, 100, 250);
  if (!blocks) return adminSectionError("zk", 503, "ZK_ACTIVE_BLOCKS_READ_FAILED", blocks.error().message());
  Json plan = zk::adminZKBillingPlan(app, ctx);
  Json price = zk::zkStorageLeaseBillingSettings(app, ctx);
  // Copied rather than moved, because the cards, the next action and raw_details further down read
  // the same values again.
  out["coupons"] = *coupons;
  out["active_blocks"] = *blocks;
  out["billing_plan"] = plan;
  out["storage_lease_billing"] = price;
  out["cards"] = zk::adminZKCards(*coupons, *blocks, plan);
  // Whether each coupon's cached balance is the sum of its ledger, as the
  // balance cache reconciler last found it.
  out["coupon_cache_check"] = explorer::explorerCouponCacheCheck(app, ctx);
  std::string next;
  // Live billing is asked about first and wins whatever worker_enabled says. Dry-run is reported
  // when the worker is on without it, and a flag that is missing or not a boolean counts as off.
  if (const Json& live = frame::member(plan, "live_billing"); live.is_bool() && live.as_bool()) {
    next = "Live ZK billing включён: следите за pending и sync checksums после каждого run.";
  } else if (const Json& on = frame::member(plan, "worker_enabled"); on.is_bool() && on.as_bool()) {
    next =
        "ZK billing работает в dry-run: сравните план списаний с ожидаемым покрытием перед включением live.";
  } else {
    next =
        "ZK billing worker выключен: включите dry-run, чтобы видеть ежедневный план без изменения балансов.";
  }
  out["next_actions"] = Json::arr({Json(next)});
  out["raw_details"] = Json::obj({{"coupons", frame::member(*coupons, "items")},
                                  {"active_blocks", frame::member(*blocks, "items")},
                                  {"billing_plan", plan},
                                  {"coupon_pages", frame::member(*coupons, "pagination")},
                                  {"active_pages", frame::member(*blocks, "pagination")},
                                  {"billing_config", price}});
  return {std::move(out), 200};
}

SectionAnswer adminServices(frame::App& app, const platform::http::Request& /*req*/, const Segments& seg,
                            const Json& query) {
  if (!app.hotPool()) return adminSectionError("services", 503, "DATABASE_NOT_CONFIGURED", kNoDatabase);
  const auto ctx = explorerSectionContext();
  // "agents" is matched before service identifiers, so a service with exactly that identifier
  // cannot be opened through this path.
  if (seg.size() > 1 && seg[1] == "agents") {
    auto agents = adminServiceAgents(app, ctx, query);
    if (!agents)
      return adminSectionError("services", 503, "SERVICE_AGENTS_READ_FAILED", agents.error().message());
    Json list = Json::array();
    for (auto& a : *agents) list.push_back(std::move(a));
    return {Json::obj({{"ok", Json(true)},
                       {"section", Json("services")},
                       {"agents", std::move(list)},
                       {"mutations", agentActions()}}),
            200};
  }
  if (explorerHasSegment(seg, 1)) {
    auto got = services::serviceRegistryGetService(app, ctx, explorerSegmentID(seg, 1));
    if (!got) return adminSectionError("services", 503, "SERVICE_DETAIL_FAILED", got.error().message());
    // The registry gives a body together with its own status, and both are passed on. A 404
    // therefore keeps the registry's body and gets "ok" false.
    auto [dict, status] = std::move(*got);
    if (!dict.is_object()) dict = Json::object();
    dict["ok"] = Json(status == 200);
    dict["section"] = Json("services");
    dict["mutations"] = serviceActions();
    return {std::move(dict), status};
  }
  auto list = services::serviceRegistryList(app, ctx, query);
  if (!list) return adminSectionError("services", 503, "SERVICES_READ_FAILED", list.error().message());
  Json preview = Json::array();
  // The preview of up to 20 agents is an extra. If its read fails, the list stays empty and the
  // section still answers 200, whereas the agents view above returns 503 for the same failure.
  if (auto agents = adminServiceAgents(app, ctx, Json::obj({{"limit", Json("20")}}))) {
    for (auto& a : *agents) preview.push_back(std::move(a));
  }
  // The list is moved out, so it must not be read after this line.
  Json out = list->is_object() ? std::move(*list) : Json::object();
  out["ok"] = Json(true);
  out["section"] = Json("services");
  out["agents"] = std::move(preview);
  out["mutations"] = serviceActions();
  return {std::move(out), 200};
}

}  // namespace meshd::console
