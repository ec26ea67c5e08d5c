/*
 * Turns a JSON market request into a checked row, verifies the signature over it and supplies the
 * database steps that store it. The prepare functions build the row with marketBuildRow first and
 * form the signing string from the finished row, so defaults and derived values are covered by the
 * signature as well. The caller then writes the prepared row and its event inside a transaction it
 * owns. The checks on signed time and signature reuse are separate calls, and the reuse check has
 * to run before marketAppendEvent, which records the signature.
 */
#include "meshd/markets/market_rows.h"

#include <algorithm>
#include <initializer_list>
#include <tuple>

#include "meshd/frame/env.h"
#include "meshd/markets/config_objects.h"
#include "meshd/markets/field_rules.h"
#include "meshd/replication/replication.h"
#include "meshd/services/replay_guard.h"
#include "meshd/services/signing.h"
#include "platform/json/writer.h"

namespace meshd::markets {

namespace {

namespace db = platform::db;

// An absent key yields a shared null, so the field rules see a missing field as a null value and
// report it themselves. The reference points into the request, which must outlive it.
const Json& mktReq(const Json& request, std::string_view key) {
  static const Json kNull;
  const Json* v = request.find(key);
  return v ? *v : kNull;
}

// The value of the first key that is present at all; null when none is.
const Json& mktFirstPresent(const Json& request, std::initializer_list<std::string_view> keys) {
  static const Json kNull;
  for (auto k : keys) {
    // Presence decides, not content: with "updated" null and "created" 5, asking for updated then
    // created returns the null, and the later key is not tried.
    if (const Json* v = request.find(k)) return *v;
  }
  return kNull;
}

// Optional ids are held as empty strings in the row but shown as null in its public form. The
// digest is taken over that form, so a signer has to write null, not "", for an unset id.
Json mktNullIfEmpty(const std::string& s) {
  return s.empty() ? Json() : Json(s);
}

// The storage side of the same rule: an empty optional id is stored as SQL NULL, and
// kMarketRowColumns turns it back into an empty string on reading.
db::Param mktParamOrNull(const std::string& s) {
  if (s.empty()) return db::Param(std::nullopt);
  return db::Param(s);
}

// A value that cannot be dumped becomes the text null, which still parses as jsonb, so the
// statement does not fail on it.
std::string mktJSONText(const Json& v) {
  return platform::json::dump(v).value_or("null");
}

// The row's columns in the order of the insert and the update ($1..$20).
std::vector<db::Param> mktRowParams(const marketMutationRow& row) {
  // The position in this list is the parameter number, so market_id is $1 and last_signed_at is
  // $20. The order differs from kMarketRowColumns, where title comes second. CreatedAt and
  // UpdatedAt are not passed because both statements take now() from the database.
  return {row.MarketID, row.OwnerWalletID, row.OwnerPubkey, mktJSONText(marketStringListJSON(row.OperatorWalletIDs)),
          row.Title, row.Network, row.Status, row.Version, mktJSONText(marketStringListJSON(row.MarketChainBlockIDs)),
          mktParamOrNull(row.MarketMetaBlockID), mktParamOrNull(row.EscrowWalletID), mktParamOrNull(row.FeeWalletID),
          mktParamOrNull(row.RelayStorageWalletID), mktParamOrNull(row.OfficialMarketMakerWalletID),
          mktJSONText(row.OfficialBot), mktJSONText(row.PaymentAdapters), mktJSONText(row.Defaults),
          mktJSONText(row.OfficialStrategy), mktJSONText(row.Metadata), row.LastSignedAt};
}

// mktScanRow reads these columns by index, so both must change together. The COALESCE on a
// nullable column gives the scan a usable text: "" for an id, an empty list or object for JSON,
// and 0 for a row with no signed time.
constexpr std::string_view kMarketRowColumns =
    "market_id, title, network, status, version, owner_wallet_id, owner_pubkey,"
    " COALESCE(operator_wallet_ids::text, '[]'), COALESCE(market_chain_block_ids::text, '[]'),"
    " COALESCE(market_meta_block_id, ''), COALESCE(escrow_wallet_id, ''), COALESCE(fee_wallet_id, ''),"
    " COALESCE(relay_storage_wallet_id, ''), COALESCE(official_market_maker_wallet_id, ''),"
    " COALESCE(official_bot::text, '{}'), COALESCE(payment_adapters::text, '{}'), COALESCE(defaults::text, '{}'),"
    " COALESCE(official_strategy::text, '{}'), COALESCE(metadata::text, '{}'), COALESCE(created_at::text, ''),"
    " COALESCE(updated_at::text, ''), COALESCE(last_signed_at, 0)";

// Indexes 0 to 21 follow kMarketRowColumns. A column inserted in the middle shifts every later
// index, and since most fields are plain strings the mix-up would compile and run unnoticed.
marketMutationRow mktScanRow(const db::Row& r) {
  marketMutationRow row;
  row.MarketID = std::string(r.text(0));
  row.Title = std::string(r.text(1));
  row.Network = std::string(r.text(2));
  row.Status = std::string(r.text(3));
  row.Version = std::string(r.text(4));
  row.OwnerWalletID = std::string(r.text(5));
  row.OwnerPubkey = std::string(r.text(6));
  row.OperatorWalletIDs = marketDecodeStringList(r.text(7));
  row.MarketChainBlockIDs = marketDecodeStringList(r.text(8));
  row.MarketMetaBlockID = std::string(r.text(9));
  row.EscrowWalletID = std::string(r.text(10));
  row.FeeWalletID = std::string(r.text(11));
  row.RelayStorageWalletID = std::string(r.text(12));
  row.OfficialMarketMakerWalletID = std::string(r.text(13));
  row.OfficialBot = marketDecodeObject(r.text(14));
  row.PaymentAdapters = marketDecodeObject(r.text(15));
  row.Defaults = marketDecodeObject(r.text(16));
  row.OfficialStrategy = marketDecodeObject(r.text(17));
  row.Metadata = marketDecodeObject(r.text(18));
  row.CreatedAt = std::string(r.text(19));
  row.UpdatedAt = std::string(r.text(20));
  // std::stoll throws on text that is not a number, an empty one included; the COALESCE to 0 in
  // the column list keeps a NULL from getting here as empty text.
  row.LastSignedAt = std::stoll(std::string(r.text(21)));
  return row;
}

}  // namespace

// An empty list gives [], not null, both in the stored column and in the signed public form.
Json marketStringListJSON(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Builds an ordered record, so the fields keep the order written here. OwnerPubkey and
// LastSignedAt are left out. A field added or renamed here also changes marketFieldsDigest, and
// with it the text that signers must sign.
Json marketMutationRow::publicPayloadMap() const {
  return Json::rec({{"market_id", MarketID},
                    {"title", Title},
                    {"network", Network},
                    {"status", Status},
                    {"version", Version},
                    {"owner_wallet_id", OwnerWalletID},
                    {"operator_wallet_ids", marketStringListJSON(OperatorWalletIDs)},
                    {"market_chain_block_ids", marketStringListJSON(MarketChainBlockIDs)},
                    {"market_meta_block_id", mktNullIfEmpty(MarketMetaBlockID)},
                    {"escrow_wallet_id", mktNullIfEmpty(EscrowWalletID)},
                    {"fee_wallet_id", mktNullIfEmpty(FeeWalletID)},
                    {"relay_storage_wallet_id", mktNullIfEmpty(RelayStorageWalletID)},
                    {"official_market_maker_wallet_id", mktNullIfEmpty(OfficialMarketMakerWalletID)},
                    {"official_bot", OfficialBot},
                    {"payment_adapters", PaymentAdapters},
                    {"defaults", Defaults},
                    {"official_strategy", OfficialStrategy},
                    {"metadata", Metadata},
                    {"created_at", mktNullIfEmpty(CreatedAt)},
                    {"updated_at", mktNullIfEmpty(UpdatedAt)}});
}

// Copies the ordered record into a plain object, the form from which marketFieldsDigest can erase
// keys by name.
Json marketMutationRow::publicPayloadObject() const {
  Json out = Json::object();
  const Json ordered = publicPayloadMap();
  for (const auto& [k, v] : ordered.as_record().fields) out[k] = v;
  return out;
}

// Starts from a copy of current, or from an empty row, and overlays the fields the request
// carries; a field left out keeps its stored value. The first failing rule ends the build, and
// since the work is done on a copy, current stays unchanged.
mktResult<marketMutationRow> marketBuildRow(const Json& request, const marketMutationRow* current,
                                            std::string_view mode, bool envFill) {
  marketMutationRow row = current ? *current : marketMutationRow{};
  // The id is required and taken from the request even when current is given. Current must
  // therefore be the stored row of the same id, because marketUpdateRow selects the row to write
  // by this value.
  auto id = marketRequireID(mktReq(request, "market_id"));
  if (!id) return std::unexpected(id.error());
  row.MarketID = *id;
  // Owner wallet and key are set only when the row is new. For a stored market an owner_wallet_id
  // in the request does not move ownership; marketAuthorizedActor may read it as the name of the
  // actor.
  if (!current) {
    auto owner = marketRequireWallet(mktReq(request, "owner_wallet_id"), "owner_wallet_id");
    if (!owner) return std::unexpected(owner.error());
    auto key = marketRequireBase64(mktReq(request, "owner_pubkey"), "owner_pubkey");
    if (!key) return std::unexpected(key.error());
    row.OwnerWalletID = *owner;
    row.OwnerPubkey = *key;
  }
  if (const Json* v = request.find("operator_wallet_ids")) {
    auto list = marketNormalizeWalletList(*v, "operator_wallet_ids");
    if (!list) return std::unexpected(list.error());
    row.OperatorWalletIDs = std::move(*list);
  }
  if (const Json* v = request.find("title")) {
    auto t = marketRequireNonEmptyString(*v, "title", 255);
    if (!t) return std::unexpected(t.error());
    row.Title = *t;
  } else if (row.Title.empty()) {
    // Reached only when neither the request nor the stored row has a title. A title that is
    // present but invalid is refused above, not replaced by the derived one.
    row.Title = marketTitleFromID(row.MarketID);
  }
  if (const Json* v = request.find("network")) {
    auto n = marketRequireToken(*v, "network", 64);
    if (!n) return std::unexpected(n.error());
    row.Network = *n;
  } else if (row.Network.empty()) {
    // The environment is asked only for a row that has no network yet, so a changed setting does
    // not move a stored market to another network.
    row.Network = marketTokenFromEnv("MARKET_REGISTRY_NETWORK", kMarketDefaultNetwork);
  }
  // Catches a fallback that came out empty; a network given in the request has already passed its
  // own rule.
  if (row.Network.empty()) return mktFieldFail("MARKET_FIELD_INVALID", "network", "network is invalid");
  if (const Json* v = request.find("status")) {
    auto s = marketRequireOneOf(*v, "status", {"draft", "active", "paused", "deprecated"});
    if (!s) return std::unexpected(s.error());
    // Only the init of a new market starts as active. An init over a stored market keeps its
    // status, and a register without a status keeps the default of marketMutationRow.
    row.Status = *s;
  } else if (mode == "init" && !current) {
    row.Status = "active";
  }
  if (const Json* v = request.find("version")) {
    auto s = marketRequireSemver(*v, "version");
    if (!s) return std::unexpected(s.error());
    row.Version = *s;
  }
  // An empty array counts as absent. On an update, [] leaves the stored block ids as they are, and
  // on an init without stored ids it leads to the reserved ones below.
  if (const Json* v = request.find("market_chain_block_ids"); v && !(v->is_array() && v->size() == 0)) {
    auto list = marketNormalizeBlockList(*v, "market_chain_block_ids");
    if (!list) return std::unexpected(list.error());
    row.MarketChainBlockIDs = std::move(*list);
  }
  if (mode == "init" && row.MarketChainBlockIDs.empty()) {
    // Reserved ids are numbered from 0, so a count of 3 gives the chain ids with index 0, 1 and 2.
    // The helper returns a plain number, so unlike the other fields the count has no error path
    // here.
    const int64_t n = marketIntInRange(mktReq(request, "market_chain_blocks_count"), 1, 16, 1);
    for (int64_t i = 0; i < n; ++i) row.MarketChainBlockIDs.push_back(marketReservedBlockID(row.MarketID, "chain", i, false));
  }
  // A value with empty text counts as absent too, so sending "" does not clear a stored meta block
  // id.
  if (const Json* v = request.find("market_meta_block_id"); v && !marketFieldText(*v).empty()) {
    auto b = marketRequireBlockID(*v, "market_meta_block_id", true);
    if (!b) return std::unexpected(b.error());
    row.MarketMetaBlockID = *b;
  }
  if (mode == "init" && row.MarketMetaBlockID.empty())
    row.MarketMetaBlockID = marketReservedBlockID(row.MarketID, "meta", 0, true);
  // The wallets and objects are applied before the completeness check, which has to see the final
  // row: stored values, request values and defaults together. Checked earlier, an active market
  // could be refused for a wallet that was about to be filled in.
  if (auto st = marketApplyWalletFields(request, row, mode, envFill); !st) return std::unexpected(st.error());
  if (auto st = marketApplyObjects(request, row, mode); !st) return std::unexpected(st.error());
  if (auto st = marketAssertActiveComplete(row); !st) return std::unexpected(st.error());
  return row;
}

// Decides who is acting on a stored market and returns that wallet with its key. The wallet must
// be the stored owner or one of the stored operators, so a request cannot authorize its sender
// through its own operator_wallet_ids.
mktResult<std::pair<std::string, std::string>> marketAuthorizedActor(const Json& request,
                                                                     const marketMutationRow& current) {
  auto actor = marketRequireWallet(mktFirstPresent(request, {"actor_wallet_id", "operator_wallet_id", "owner_wallet_id"}),
                                   "actor_wallet_id");
  if (!actor) return std::unexpected(actor.error());
  const bool isOwner = *actor == current.OwnerWalletID;
  if (!isOwner && std::find(current.OperatorWalletIDs.begin(), current.OperatorWalletIDs.end(), *actor) ==
                      current.OperatorWalletIDs.end())
    return mktFail(403, "MARKET_ACTOR_FORBIDDEN", "Only market owner or operator can change market registry");
  // The owner may leave the key out and gets the stored one. An operator has no key in the row and
  // has to send it.
  std::string key = marketFieldText(mktFirstPresent(request, {"actor_pubkey", "owner_pubkey"}));
  if (key.empty() && isOwner) key = current.OwnerPubkey;
  // When signatures are required, even an empty key goes through the base64 rule. When they are
  // not, an empty key is passed on as it is, but a key that was sent is still checked.
  if (frame::envBool("MARKET_REGISTRY_REQUIRE_SIGNATURE", true) || !key.empty()) {
    auto checked = marketRequireBase64(Json(key), "actor_pubkey");
    if (!checked) return std::unexpected(checked.error());
    key = *checked;
  }
  return std::pair{*actor, key};
}

namespace {
// The fields shared by the current and the old signing text, so an edit here alters both. The
// action picks two key names: market_register signs owner_wallet_id and created, market_update
// signs actor_wallet_id and updated, and market_init signs actor_wallet_id and ts.
marketSigningFields mktSignedHead(std::string_view action, const marketMutationRow& row,
                                  std::string_view actor, int64_t stamp) {
  const std::string_view actorKey = action == "market_register" ? "owner_wallet_id" : "actor_wallet_id";
  const std::string_view stampKey =
      action == "market_register" ? "created" : (action == "market_update" ? "updated" : "ts");
  return {{"market_id", row.MarketID},
          {std::string(actorKey), std::string(actor)},
          {"network", row.Network},
          {"version", row.Version},
          {std::string(stampKey), std::to_string(stamp)}};
}
}  // namespace

std::string marketFieldsDigest(const marketMutationRow& row) {
  Json fields = row.publicPayloadObject();
  // The database sets both times with now(), so a signer cannot know them in advance. A row built
  // from a stored one also carries that row's old times, which would otherwise enter the digest.
  fields.as_object().erase(std::string("created_at"));
  fields.as_object().erase(std::string("updated_at"));
  auto text = services::serviceRegistryMarshalSorted(fields);
  // If the object cannot be serialized, the digest is taken over the text null, so the function
  // returns a digest in every case.
  return services::serviceRegistryDigestB64(text ? *text : std::string("null"));
}

std::string marketSigningFor(std::string_view action, const marketMutationRow& row, std::string_view actor,
                             int64_t stamp) {
  // The head is chosen by the plain action name and the suffix is added afterwards: market_init
  // gives a text named market_init_v2 with the ts key. Passing in a name that already has the
  // suffix would miss the comparisons in mktSignedHead.
  marketSigningFields fields = mktSignedHead(action, row, actor, stamp);
  fields.emplace_back("fields_sha256", marketFieldsDigest(row));
  return marketCanonicalBuild(std::string(action) + "_v2", fields);
}

// Built only so that mktVerifyChange can recognize a signature over this text and explain the
// refusal.
std::string marketLegacySigningFor(std::string_view action, const marketMutationRow& row,
                                   std::string_view actor, int64_t stamp) {
  return marketCanonicalBuild(action, mktSignedHead(action, row, actor, stamp));
}

namespace {
// The signature over the change's text; a signature over the old text,
// which leaves the row's wallets and objects open to whoever copies it, is
// refused with its own message.
mktStatus mktVerifyChange(frame::App& app, const platform::Context& ctx, std::string_view action,
                          const marketPrepared& p) {
  auto st = marketVerifySignature(app, ctx, p.Signing, p.Signature, p.ActorPubkey, p.ActorWalletID,
                                  "MARKET_SIGNATURE_INVALID");
  // The failure is recognized by its exact message, so this literal must stay equal to the one
  // marketVerifySignature gives. Any other error, such as one about the key, is returned unchanged
  // without a second attempt.
  if (st || st.error().Message != "Signature verification failed") return st;
  // A match here still ends in an error. It replaces the general message with one that tells the
  // client which text to sign.
  if (marketVerifySignature(app, ctx, marketLegacySigningFor(action, p.Row, p.ActorWalletID, p.Stamp),
                            p.Signature, p.ActorPubkey, p.ActorWalletID, "MARKET_SIGNATURE_INVALID"))
    return mktFail(400, "MARKET_SIGNATURE_INVALID", std::string(kMarketLegacyTextRefused));
  return st;
}
}  // namespace

// Checks the single request fields first, then builds the row, then verifies the signature,
// because the signing string needs the finished row. The signed time is returned in Stamp and not
// compared with the clock here; marketCheckFresh does that.
mktResult<marketPrepared> prepareMarketRegister(frame::App& app, const platform::Context& ctx,
                                                const Json& request) {
  auto id = marketRequireID(mktReq(request, "market_id"));
  if (!id) return std::unexpected(id.error());
  auto owner = marketRequireWallet(mktReq(request, "owner_wallet_id"), "owner_wallet_id");
  if (!owner) return std::unexpected(owner.error());
  auto key = marketRequireBase64(mktReq(request, "owner_pubkey"), "owner_pubkey");
  if (!key) return std::unexpected(key.error());
  auto created = marketRequireTimestamp(mktReq(request, "created"), "created");
  if (!created) return std::unexpected(created.error());
  auto signature = marketRequireSignature(mktReq(request, "signature"));
  if (!signature) return std::unexpected(signature.error());
  // A client that leaves out a field must sign the value filled in for it. Without a title, for
  // example, the digest covers the title derived from the market id.
  auto row = marketBuildRow(request, nullptr, "register");
  if (!row) return std::unexpected(row.error());
  // The row is moved into the result, so from here on out.Row is the one to use. Signing starts
  // empty because it is computed from that row.
  marketPrepared out{std::move(*row), *owner, *key, *created, *signature, ""};
  out.Signing = marketSigningFor("market_register", out.Row, *owner, *created);
  if (auto st = mktVerifyChange(app, ctx, "market_register", out); !st) return std::unexpected(st.error());
  return out;
}

// Takes the actor's wallet and key as already decided, as marketAuthorizedActor returns them, and
// does not check their rights again. Current is the row that the new version is measured against.
mktResult<marketPrepared> prepareMarketUpdate(frame::App& app, const platform::Context& ctx,
                                              const Json& request, const std::string& actorWallet,
                                              const std::string& actorKey, const marketMutationRow& current) {
  // Created is accepted in place of updated, but the signing text names the time "updated" in both
  // cases.
  auto updated = marketRequireTimestamp(mktFirstPresent(request, {"updated", "created"}), "updated");
  if (!updated) return std::unexpected(updated.error());
  auto signature = marketRequireSignature(mktReq(request, "signature"));
  if (!signature) return std::unexpected(signature.error());
  // Without this check a missing version would leave the stored one in the row, and the request
  // would fail below with a message about a version that is too low.
  if (!request.contains("version"))
    return mktFail(400, "MARKET_VERSION_INVALID", "version is required for market update");
  auto row = marketBuildRow(request, &current, "update");
  if (!row) return std::unexpected(row.error());
  // The version must strictly increase: over a stored 1.2.0, another 1.2.0 is refused and 1.2.1
  // passes. The error carries the stored version so that the client can choose a higher one.
  if (marketCompareSemver(row->Version, current.Version) <= 0)
    return mktFail(400, "MARKET_VERSION_INVALID", "version must be greater than current market version",
                   Json::obj({{"current_version", current.Version}}));
  marketPrepared out{std::move(*row), actorWallet, actorKey, *updated, *signature, ""};
  out.Signing = marketSigningFor("market_update", out.Row, actorWallet, *updated);
  if (auto st = mktVerifyChange(app, ctx, "market_update", out); !st) return std::unexpected(st.error());
  return out;
}

// Serves both a new market and one already stored. Without current the owner named in the request
// acts; with current the actor must be the stored owner or an operator, and the version is not
// required to rise.
mktResult<marketPrepared> prepareMarketInit(frame::App& app, const platform::Context& ctx, const Json& request,
                                            const marketMutationRow* current, bool envFill) {
  std::string actorWallet, actorKey;
  if (current) {
    auto actor = marketAuthorizedActor(request, *current);
    if (!actor) return std::unexpected(actor.error());
    // Tests for the presence of the field, so an operator is refused even when sending the list
    // unchanged.
    if (request.contains("operator_wallet_ids") && actor->first != current->OwnerWalletID)
      return mktFail(403, "MARKET_ACTOR_FORBIDDEN", "Only market owner can change operator_wallet_ids");
    std::tie(actorWallet, actorKey) = *actor;
  } else {
    auto owner = marketRequireWallet(mktReq(request, "owner_wallet_id"), "owner_wallet_id");
    if (!owner) return std::unexpected(owner.error());
    auto key = marketRequireBase64(mktReq(request, "owner_pubkey"), "owner_pubkey");
    if (!key) return std::unexpected(key.error());
    actorWallet = *owner;
    actorKey = *key;
  }
  // Either name is accepted for the time, and the fitting one wins when both are sent. With
  // created 100 and updated 200, a stored market takes 200 and a new one takes 100.
  auto stamp = current ? marketRequireTimestamp(mktFirstPresent(request, {"updated", "created"}), "updated")
                       : marketRequireTimestamp(mktFirstPresent(request, {"created", "updated"}), "created");
  if (!stamp) return std::unexpected(stamp.error());
  auto signature = marketRequireSignature(mktReq(request, "signature"));
  if (!signature) return std::unexpected(signature.error());
  // Role wallets filled from the environment become part of the row and so of the digest, and the
  // signature matches only if the signer signed the same wallets.
  auto row = marketBuildRow(request, current, "init", envFill);
  if (!row) return std::unexpected(row.error());
  marketPrepared out{std::move(*row), actorWallet, actorKey, *stamp, *signature, ""};
  out.Signing = marketSigningFor("market_init", out.Row, actorWallet, *stamp);
  if (auto st = mktVerifyChange(app, ctx, "market_init", out); !st) return std::unexpected(st.error());
  return out;
}

// Gives an error when the lookup fails, an empty optional when the market does not exist, and the
// row otherwise. No lock is held afterwards, so a change that depends on the row should read it
// again with fetchMarketRegistryRowTx.
mktResult<std::optional<marketMutationRow>> fetchMarketRegistryRow(frame::App& app, const platform::Context& ctx,
                                                                   std::string_view marketID) {
  db::Pool* pool = app.hotPool();
  if (!pool) return mktFailFrom(platform::Error(platform::ErrorCode::Unavailable, "database is not configured"));
  auto conn = pool->acquire(ctx);
  if (!conn) return mktFailFrom(conn.error().wrap("market registry lookup"));
  auto rows = conn->query(ctx,
                          "SELECT " + std::string(kMarketRowColumns) +
                              " FROM market_registry_markets WHERE market_id = $1 LIMIT 1",
                          {std::string(marketID)});
  if (!rows) return mktFailFrom(rows.error().wrap("market registry lookup"));
  if (rows->empty()) return std::optional<marketMutationRow>();
  return std::optional<marketMutationRow>(mktScanRow((*rows)[0]));
}

// With forUpdate the row stays locked until the transaction ends, so the version and last signed
// time that were compared cannot change before the write. A missing market gives an empty optional
// and locks nothing.
mktResult<std::optional<marketMutationRow>> fetchMarketRegistryRowTx(const platform::Context& ctx, db::Tx& tx,
                                                                     std::string_view marketID, bool forUpdate) {
  auto rows = tx.query(ctx,
                       "SELECT " + std::string(kMarketRowColumns) +
                           " FROM market_registry_markets WHERE market_id = $1 LIMIT 1" +
                           (forUpdate ? " FOR UPDATE" : ""),
                       {std::string(marketID)});
  if (!rows) return mktFailFrom(rows.error().wrap("market registry lookup"));
  if (rows->empty()) return std::optional<marketMutationRow>();
  return std::optional<marketMutationRow>(mktScanRow((*rows)[0]));
}

// Inside one transaction now() keeps the same value, so created_at and updated_at start out equal.
// The prepare functions leave the signed time in Stamp, so the caller must put it into the row's
// LastSignedAt before writing.
mktStatus marketInsertRow(const platform::Context& ctx, db::Tx& tx, const marketMutationRow& row) {
  auto ins = tx.exec(
      ctx,
      "INSERT INTO market_registry_markets (market_id, owner_wallet_id, owner_pubkey, operator_wallet_ids, title,"
      " network, status, version, market_chain_block_ids, market_meta_block_id, escrow_wallet_id, fee_wallet_id,"
      " relay_storage_wallet_id, official_market_maker_wallet_id, official_bot, payment_adapters, defaults,"
      " official_strategy, metadata, last_signed_at, created_at, updated_at) VALUES ($1, $2, $3, $4::jsonb, $5,"
      " $6, $7, $8, $9::jsonb, $10, $11, $12, $13, $14, $15::jsonb, $16::jsonb, $17::jsonb, $18::jsonb,"
      " $19::jsonb, $20, now(), now())",
      mktRowParams(row));
  if (!ins) return mktFailFrom(ins.error().wrap("insert market registry row"));
  return {};
}

// Uses the same parameter list as the insert, with $1 selecting the row, and leaves created_at
// alone. The number of changed rows is not examined, so the caller must already know that the
// market exists.
mktStatus marketUpdateRow(const platform::Context& ctx, db::Tx& tx, const marketMutationRow& row) {
  auto upd = tx.exec(
      ctx,
      "UPDATE market_registry_markets SET owner_wallet_id = $2, owner_pubkey = $3, operator_wallet_ids = $4::jsonb,"
      " title = $5, network = $6, status = $7, version = $8, market_chain_block_ids = $9::jsonb,"
      " market_meta_block_id = $10, escrow_wallet_id = $11, fee_wallet_id = $12, relay_storage_wallet_id = $13,"
      " official_market_maker_wallet_id = $14, official_bot = $15::jsonb, payment_adapters = $16::jsonb,"
      " defaults = $17::jsonb, official_strategy = $18::jsonb, metadata = $19::jsonb, last_signed_at = $20,"
      " updated_at = now() WHERE market_id = $1",
      mktRowParams(row));
  if (!upd) return mktFailFrom(upd.error().wrap("update market registry row"));
  return {};
}

mktResult<std::string> marketAppendEvent(const platform::Context& ctx, db::Tx& tx, std::string_view eventType,
                                         std::string_view marketID, const Json& payload,
                                         std::string_view actorWallet, std::string_view signature) {
  // The hash is made from the type, payload and signature, so the same signed event gets the same
  // hash when it is appended again.
  auto hash = marketEventHash(eventType, payload, signature);
  if (!hash) return mktFailFrom(hash.error().wrap("market event hash"));
  // A repeated event leaves the first row in place and is not an error; the function goes on and
  // returns the same hash.
  auto ins = tx.exec(ctx,
                     "INSERT INTO market_registry_events (event_hash, event_type, market_id, actor_wallet_id,"
                     " payload, signature, status, invalid_reason, created_at, applied_at)"
                     " VALUES ($1, $2, $3, $4, $5::jsonb, $6, 'applied', NULL, now(), now())"
                     " ON CONFLICT (event_hash) DO NOTHING",
                     {*hash, std::string(eventType), std::string(marketID), std::string(actorWallet),
                      mktJSONText(payload), std::string(signature)});
  if (!ins) return mktFailFrom(ins.error().wrap("insert market registry event"));
  Json envelope = Json::obj({{"source", "market_registry"},
                             {"event_type", std::string(eventType)},
                             {"market_id", std::string(marketID)},
                             {"actor_wallet_id", std::string(actorWallet)},
                             {"payload", payload},
                             {"signature", std::string(signature)},
                             {"status", "applied"}});
  // Runs in the caller's transaction, so the market row, its event and the sync entry are
  // committed or rolled back together. A failure here must make the caller roll back, or the
  // change would be stored without being passed on.
  if (auto st = replication::appendRelaySyncEventTx(ctx, tx, *hash, eventType, envelope, "market_registry",
                                                    marketID, signature);
      !st)
    return mktFailFrom(st.error().wrap("append market registry sync event"));
  return *hash;
}

// Keeps the message of the shared clock check but gives it the market's own error code. The field
// is the name of the time being checked.
mktStatus marketCheckFresh(int64_t stamp, std::string_view field) {
  auto st = services::serviceRegistryCheckFreshCreated(stamp, field);
  if (!st) return mktFail(400, "MARKET_SIGNATURE_EXPIRED", st.error().Message);
  return {};
}

mktStatus marketCheckLater(int64_t stamp, const marketMutationRow& stored) {
  // An equal time is refused too: after a stored 1000, a stamp of 1000 fails and 1001 passes. A
  // stored 0 means no signed time is on record and sets no lower bound.
  if (stored.LastSignedAt != 0 && stamp <= stored.LastSignedAt)
    return mktFail(409, "MARKET_SIGNATURE_REPLAYED", "signed time must be later than the last signed change");
  return {};
}

// Must run before marketAppendEvent in the same transaction, since that call stores the signature
// and the lookup would then find the request's own event.
mktStatus marketCheckSignatureUnusedTx(const platform::Context& ctx, db::Tx& tx, std::string_view signature) {
  if (!frame::envBool("MARKET_REGISTRY_REQUIRE_SIGNATURE", true)) return {};
  // The full signature is compared besides its md5, so two signatures that share an md5 are not
  // confused. Sync entries count only once applied, so an event still waiting in the log does not
  // block its own application.
  auto rows = tx.query(ctx,
                       "SELECT EXISTS (SELECT 1 FROM market_registry_events WHERE md5(signature) = md5($1)"
                       " AND signature = $1)"
                       " OR EXISTS (SELECT 1 FROM relay_sync_events WHERE entity_type = 'market_registry'"
                       " AND md5(origin_signature) = md5($1) AND origin_signature = $1"
                       " AND applied_at IS NOT NULL)",
                       {std::string(signature)});
  if (!rows) return mktFailFrom(rows.error().wrap("market registry signature lookup"));
  // PostgreSQL writes a true boolean as the text "t".
  if (!rows->empty() && (*rows)[0].text(0) == "t")
    return mktFail(409, "MARKET_SIGNATURE_REPLAYED", "signature was already used");
  return {};
}

}  // namespace meshd::markets
