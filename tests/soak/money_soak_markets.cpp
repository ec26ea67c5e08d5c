// The market registry's kind of the soak: a market's owner registers it and
// updates its role wallets; hostile copies of the owner's signed requests
// with other wallets or operators, the same request again and requests over
// the old signing text must leave the market as the owner signed it.
#include <chrono>
#include <set>
#include <utility>

#include "meshd/frame/encoding.h"
#include "soak/money_soak.h"
#include "support/registry_signing.h"

namespace meshd_test::soak {

namespace {

// The wallet that no owner ever names: a market that holds it was copied.
const std::string kOutsider = "OutsiderOutsiderOutsiderOutsider";

std::string marketSignRaw(const Signer& s, const std::string& text) {
  std::vector<std::uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  size_t len = sig.size();
  qor_pq_mldsa65_sign_deterministic(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                    s.sk.data(), sig.data(), &len);
  sig.resize(len);
  return meshd::frame::encodeBase64URLRaw(std::span<const std::uint8_t>(sig.data(), sig.size()));
}

std::string marketCodeOf(const Reply& r) {
  const Json* e = r.body.find("error");
  const Json* c = e ? e->find("code") : nullptr;
  return c && c->is_string() ? c->as_string() : std::string();
}

// Now in Unix seconds, and later than the client's previous signed time:
// a market takes only a time later than its last change's.
int64_t marketNow(Client& c) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string& last = c.memo["market_last_ts"];
  const int64_t t = last.empty() ? now : std::max<int64_t>(now, std::stoll(last) + 1);
  c.memo["market_last_ts"] = std::to_string(t);
  return t;
}

std::string marketState(Soak& s, const std::string& id) {
  return s.q(
      "SELECT version || '|' || title || '|' || coalesce(fee_wallet_id, '-') || '|' ||"
      " coalesce(escrow_wallet_id, '-') || '|' || operator_wallet_ids::text FROM market_registry_markets"
      " WHERE market_id = '" +
      id + "'");
}

// A hostile request: refused with the status and code, and the market as it was.
void marketRefused(Client& c, const std::string& variant, const std::string& path, const Json& body,
                   const std::string& id, const std::set<std::pair<int, std::string>>& answers) {
  Soak& s = c.soak;
  s.count("market_registry/" + variant);
  const std::string before = marketState(s, id);
  Reply r = s.post(path, body);
  if (r.uncertain()) return;
  // Shed for load (429): refused before any check, and nothing may change.
  if (r.status != 429 && !answers.count({r.status, marketCodeOf(r)}))
    s.violation("market_registry/" + variant,
                "answered " + std::to_string(r.status) + " " + r.text.substr(0, 200));
  const std::string after = marketState(s, id);
  if (after != before)
    s.violation("market_registry/" + variant, "a refused request changed " + before + " to " + after);
}

}  // namespace

void runMarketRegistry(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  const std::string db = s.primary().dbURL;
  // The owner of the client's market, else a new owner for a new one.
  const Signer* kept = nullptr;
  for (const auto& w : s.wallets())
    if (!c.memo["market_id"].empty() && w.walletID == c.memo["market_owner"]) kept = &w;
  const Signer& owner = kept ? *kept : c.wallet();
  const std::string ownerKey =
      meshd::frame::encodeBase64URLRaw(std::span<const std::uint8_t>(owner.pk.data(), owner.pk.size()));
  std::string id = c.memo["market_id"];
  const bool fresh = id.empty() || c.memo["market_owner"] != owner.walletID;
  Json body = Json::object();
  std::string path, action;
  const int64_t ts = marketNow(c);
  if (fresh) {
    id = "soak-m" + std::to_string(c.index) + "-" + std::to_string(c.pick(0, INT32_MAX));
    path = "/market/register", action = "market_register";
    body = Json::obj({{"market_id", id},
                      {"owner_wallet_id", owner.walletID},
                      {"owner_pubkey", ownerKey},
                      {"created", ts},
                      {"title", "Soak market"}});
  } else {
    const int minor = std::stoi(c.memo["market_minor"]) + 1;
    path = "/market/update", action = "market_update";
    body = Json::obj({{"market_id", id},
                      {"actor_wallet_id", owner.walletID},
                      {"actor_pubkey", ownerKey},
                      {"version", "1." + std::to_string(minor) + ".0"},
                      {"updated", ts},
                      {"title", "Soak market " + std::to_string(minor)},
                      {"fee_wallet_id", c.otherThan(owner).walletID}});
  }
  body["signature"] = marketSignRaw(owner, marketV2TextOn(db, action, body, owner.walletID, ts));
  if (variants.count("copied")) {
    // The owner's signature taken before the request lands, posted with
    // other wallets: refused, and the owner's own request then applies.
    Json copy = body;
    copy["operator_wallet_ids"] = Json::arr({kOutsider});
    copy[fresh ? "escrow_wallet_id" : "fee_wallet_id"] = kOutsider;
    marketRefused(c, "copied", path, copy, id, {{400, "MARKET_SIGNATURE_INVALID"}});
  }
  s.count("market_registry");
  bool earlier = false;
  Reply r = s.postHonest(path, body, earlier);
  if (r.status != 200) {
    c.memo["market_id"] = "";
    if (!r.uncertain() && !earlier)
      s.violation("market_registry", "a signed " + action + " answered " + std::to_string(r.status) + " " +
                                         r.text.substr(0, 200));
    return;
  }
  c.memo["market_id"] = id;
  c.memo["market_owner"] = owner.walletID;
  if (fresh)
    c.memo["market_minor"] = "0";
  else
    c.memo["market_minor"] = std::to_string(std::stoi(c.memo["market_minor"]) + 1);

  if (variants.count("resend"))
    // An update sent again meets its own version first.
    marketRefused(c, "resend", path, body, id,
                  {{409, "MARKET_ALREADY_EXISTS"},
                   {409, "MARKET_SIGNATURE_REPLAYED"},
                   {400, "MARKET_VERSION_INVALID"}});
  if (variants.count("old_text") && !fresh) {
    Json old = body;
    const int64_t t = marketNow(c);
    old["updated"] = t;
    old["version"] = "1." + std::to_string(std::stoi(c.memo["market_minor"]) + 1) + ".0";
    old["fee_wallet_id"] = kOutsider;
    old["signature"] = marketSignRaw(
        owner, "QORv3|market_update|market_id=" + id + "|actor_wallet_id=" + owner.walletID + "|network=" +
                   s.q("SELECT network FROM market_registry_markets WHERE market_id = '" + id + "'") +
                   "|version=" + old["version"].as_string() + "|updated=" + std::to_string(t));
    marketRefused(c, "old_text", path, old, id, {{400, "MARKET_SIGNATURE_INVALID"}});
  }
  if (c.memo["market_probe"].empty()) {
    c.memo["market_probe"] = "1";
    s.mustBeEmpty("market_registry", "SELECT count(*) FROM market_registry_markets WHERE fee_wallet_id = '" +
                                         kOutsider + "' OR escrow_wallet_id = '" + kOutsider +
                                         "' OR operator_wallet_ids @> '[\"" + kOutsider + "\"]'::jsonb");
  }
}

}  // namespace meshd_test::soak
