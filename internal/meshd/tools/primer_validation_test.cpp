/*
 * Table-driven tests for the seed rules that ValidatePrimerFile applies. They start from one seed
 * that satisfies the production, legacy import and supply rules, break or bend it in one JSON
 * edit, and compare the error code, path and message. Each edited seed is dumped to text and
 * parsed again before validation, so the rules see numbers as a file would deliver them. A second
 * test fixes the warnings of seeds that pass and the exact JSON text of a result. The order of the
 * rules is part of what is checked, since a seed with several faults must report a particular one.
 */
#include "meshd/tools/primer_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::tools {
namespace {

// A seed that meets every production rule but the signatures.
Json productionSeed() {
  // The chain map must name all eight of these entries. The table erases "uptime" alone and
  // expects "genesis.chain_map is incomplete", so dropping a name here would make the unedited
  // seed fail too.
  Json chainMap = Json::object();
  for (auto k : {"settings", "governance", "relay_registry", "storage_registry", "service_registry", "token",
                 "blocklist", "uptime"}) {
    chainMap[k] = "fff00000000000aa";
  }
  // Values are chosen so that one edit trips one rule: decimals 9/8/10, fees as digit texts, a
  // root beginning with fff0, a threshold of 1 with one signer, an import proof and a supply in
  // digits. There is no genesis_signatures member, which is why the signature switch stays off for
  // this seed.
  return Json::obj({
      {"network_id", "primer-net"},
      {"system_root_block_id", "fff0000000000000"},
      {"genesis_signer_threshold", 1},
      {"genesis_signers", Json::arr({Json::obj({{"wallet_id", "W1"}, {"sign_public_key_hex", "00"}})})},
      {"genesis", Json::obj({{"chain_map", chainMap},
                             {"legacy_import", Json::obj({{"wallet_count", 3}})},
                             {"initial_supply", Json::obj({{"total_supply_units", "1000"}})}})},
      {"settings", Json::obj({{"qor", Json::obj({{"internal_decimals", 9},
                                                 {"public_transfer_decimals", 8},
                                                 {"public_transfer_quantum_units", 10}})},
                              {"fees", Json::obj({{"wallet_transfer_fee", "0"}, {"relay_join_fee", "100"}})},
                              {"treasury", Json::obj({{"dev_fund_wallets", Json::arr({"D1"})},
                                                      {"penalty_wallet_id", "P1"},
                                                      {"storage_lease_escrow_wallet", "E1"}})}})},
  });
}

// The seed as it comes back from a file: numbers as their texts.
PrimerFile asRead(const Json& seed) {
  // The trip through text matters for numbers built with Json::number_text: "10.0" or "1e3" has to
  // reach the float rule in its written form, not as an already converted number.
  auto s = parsePrimerFile(platform::json::dump(seed).value());
  // ASSERT_TRUE can't be used in a function that returns a value, so a parse failure is recorded
  // here and an empty PrimerFile lets the test carry on.
  EXPECT_TRUE(s);
  return s ? *s : PrimerFile{};
}

// Takes a seed written out as text, for cases that should not inherit anything from
// productionSeed. The text is printed when it doesn't parse.
PrimerFile asReadText(std::string_view text) {
  auto s = parsePrimerFile(text);
  EXPECT_TRUE(s) << text;
  return s ? *s : PrimerFile{};
}

// The initialisers follow the order of the struct's fields: production fields on, genesis
// signatures off, legacy import on, supply checkpoint on. Adding or moving a switch in
// PrimerValidationSwitches changes what this line means.
constexpr PrimerValidationSwitches kAllButSignatures{true, false, true, true};
// With every switch off, only the rules that run on any seed are left: placeholder, float, genesis
// self reference, settings hash, root zone and settings shape. A case that uses it and still
// expects a failure shows that its rule doesn't depend on a switch.
constexpr PrimerValidationSwitches kNone{};

// One row of the table. The edit works on plain Json rather than on PrimerFile, so a row can erase
// a member or give it the wrong type before the seed is parsed.
struct Case {
  std::string name;
  PrimerValidationSwitches switches;
  std::function<void(Json&)> change;
  std::string code, path, message;  // code empty: passes
};

// Each row names an edit and the one failure it must give, or an empty code for a seed that must
// pass. Rows also pin the order of rules: "10.0" for the quantum is reported as a float, not as a
// wrong 9/8/10 setting, and a blank root gets past the zone rule and is refused only by the
// production rule. Rows with near misses, such as "change_me" or a text "1.5", guard against rules
// that match too much.
TEST(PrimerValidation, RuleTable) {
  // The explicit Json& return type is needed: without it the lambda would return a copy, and edits
  // made through it would be lost. Rows capture this lambda by reference, which holds because it
  // lives as long as the loop that runs them.
  auto treasury = [](Json& s) -> Json& { return s["settings"]["treasury"]; };
  const std::vector<Case> cases = {
      {"production seed", kAllButSignatures, [](Json&) {}, "", "", ""},
      {"placeholder with letters after it wins over every other fault", kAllButSignatures,
       [](Json& s) {
         // The placeholder is matched inside a longer text, so "CHANGE_MEnet" counts although
         // letters follow it directly.
         s["network_id"] = "CHANGE_MEnet";
         // On its own this root fails the fff0 zone rule, and the 1.5 below fails the float rule.
         // Together they prove that the placeholder is looked for first.
         s["system_root_block_id"] = "fffb000000000000";
         s["settings"]["qor"]["internal_decimals"] = Json::number_text("1.5");
       },
       "SYSTEM_CHAIN_TEMPLATE_PLACEHOLDER", "network_id", "seed contains CHANGE_ME placeholder"},
      {"placeholder in a list element", kNone,
       [](Json& s) {
         // Only the fourth element holds the marker, after other text, so the expected path ends
         // in the zero-based index [3].
         s["genesis"]["allocations"] = Json::arr({"a", "b", "c", "x CHANGE_ME"});
       },
       "SYSTEM_CHAIN_TEMPLATE_PLACEHOLDER", "genesis.allocations[3]", "seed contains CHANGE_ME placeholder"},
      {"placeholder in a key is not looked for", kAllButSignatures,
       [](Json& s) { s["genesis"]["CHANGE_ME"] = 1; }, "", "", ""},
      {"lower-case placeholder is no placeholder", kAllButSignatures,
       [](Json& s) { s["genesis"]["note"] = "change_me"; }, "", "", ""},
      {"whole float before the shape rule", kNone,
       [](Json& s) { s["settings"]["qor"]["public_transfer_quantum_units"] = Json::number_text("10.0"); },
       "SYSTEM_CHAIN_FLOAT_VALUE_FORBIDDEN", "settings.qor.public_transfer_quantum_units",
       "seed contains float value"},
      {"exponent in a signer", kNone,
       [](Json& s) { s["genesis_signers"].as_array()[0]["weight"] = Json::number_text("1e3"); },
       "SYSTEM_CHAIN_FLOAT_VALUE_FORBIDDEN", "genesis_signers[0].weight", "seed contains float value"},
      {"a text holding 1.5 is no number", kAllButSignatures, [](Json& s) { s["genesis"]["ratio"] = "1.5"; },
       "", "", ""},
      {"genesis names its own hash", kNone, [](Json& s) { s["genesis"]["genesis_entry_hash"] = nullptr; },
       "SYSTEM_CHAIN_GENESIS_SELF_REFERENCE", "genesis.genesis_entry_hash",
       "genesis body must not contain genesis_entry_hash"},
      {"genesis names a settings hash of other settings", kNone,
       [](Json& s) { s["genesis"]["settings_hash"] = std::string(64, '0'); }, "PRIMER_VALIDATION_FAILED", "",
       "genesis.settings_hash does not match the seed's settings"},
      {"governance zone root", kNone, [](Json& s) { s["system_root_block_id"] = "fffb000000000000"; },
       "SYSTEM_CHAIN_INVALID_FFF0_ROOT", "system_root_block_id",
       "system_root_block_id must be in fff0 network_system zone"},
      {"three-character root", kNone, [](Json& s) { s["system_root_block_id"] = "fff"; },
       "SYSTEM_CHAIN_INVALID_FFF0_ROOT", "system_root_block_id",
       "system_root_block_id must be in fff0 network_system zone"},
      {"upper-case root", kAllButSignatures, [](Json& s) { s["system_root_block_id"] = "FFF0000000000001"; },
       "", "", ""},
      {"decimals as a text", kNone, [](Json& s) { s["settings"]["qor"]["internal_decimals"] = "9"; },
       "PRIMER_VALIDATION_FAILED", "settings", "settings.qor must use decimals 9/8/10"},
      {"decimals missing", kNone,
       [](Json& s) { s["settings"]["qor"].as_object().erase("public_transfer_decimals"); },
       "PRIMER_VALIDATION_FAILED", "settings", "settings.qor must use decimals 9/8/10"},
      {"fee with a trailing space", kNone, [](Json& s) { s["settings"]["fees"]["relay_join_fee"] = "100 "; },
       "PRIMER_VALIDATION_FAILED", "settings",
       "settings.fees.relay_join_fee must be a string integer unit value"},
      {"fee with a sign", kNone, [](Json& s) { s["settings"]["fees"]["relay_join_fee"] = "-1"; },
       "PRIMER_VALIDATION_FAILED", "settings",
       "settings.fees.relay_join_fee must be a string integer unit value"},
      {"fee as a number", kNone, [](Json& s) { s["settings"]["fees"]["relay_join_fee"] = 100; },
       "PRIMER_VALIDATION_FAILED", "settings",
       "settings.fees.relay_join_fee must be a string integer unit value"},
      {"no settings", kAllButSignatures, [](Json& s) { s.as_object().erase("settings"); },
       "SYSTEM_CHAIN_TREASURY_MISSING", "", "settings.treasury is required"},
      {"blank network id", kAllButSignatures, [](Json& s) { s["network_id"] = " "; },
       "SYSTEM_CHAIN_TREASURY_MISSING", "", "network_id is required"},
      {"blank root passes the zone and fails production", kAllButSignatures,
       [](Json& s) { s["system_root_block_id"] = ""; }, "SYSTEM_CHAIN_TREASURY_MISSING", "",
       "system_root_block_id is required"},
      {"threshold 0", kAllButSignatures, [](Json& s) { s["genesis_signer_threshold"] = 0; },
       "SYSTEM_CHAIN_TREASURY_MISSING", "", "genesis_signer_threshold must be positive"},
      {"no signers", kAllButSignatures, [](Json& s) { s["genesis_signers"] = Json::array(); },
       "SYSTEM_CHAIN_TREASURY_MISSING", "", "genesis_signers are required"},
      {"chain map without uptime", kAllButSignatures,
       [](Json& s) { s["genesis"]["chain_map"].as_object().erase("uptime"); },
       "SYSTEM_CHAIN_TREASURY_MISSING", "", "genesis.chain_map is incomplete"},
      {"treasury under wallets alone", kAllButSignatures,
       [&](Json& s) {
         // The treasury is copied before the erase, since the reference would not outlive the
         // member it points to. The production rules must then find the same fields under
         // settings.wallets.
         Json t = treasury(s);
         s["settings"].as_object().erase("treasury");
         s["settings"]["wallets"] = t;
       },
       "", "", ""},
      {"empty dev fund", kAllButSignatures, [&](Json& s) { treasury(s)["dev_fund_wallets"] = Json::array(); },
       "SYSTEM_CHAIN_TREASURY_MISSING", "", "settings.treasury.dev_fund_wallets is required"},
      {"empty penalty id beside a penalty wallet", kAllButSignatures,
       [&](Json& s) {
         // A penalty_wallet_id that is present but empty is still the one judged; the filled
         // penalty_wallet beside it does not stand in for it. Only when the id is absent, as in
         // the next row, does penalty_wallet count.
         treasury(s)["penalty_wallet_id"] = "";
         treasury(s)["penalty_wallet"] = "P1";
       },
       "SYSTEM_CHAIN_TREASURY_MISSING", "", "settings.treasury.penalty_wallet_id is required"},
      {"penalty wallet alone", kAllButSignatures,
       [&](Json& s) {
         treasury(s).as_object().erase("penalty_wallet_id");
         treasury(s)["penalty_wallet"] = "P1";
       },
       "", "", ""},
      {"no escrow", kAllButSignatures, [&](Json& s) { treasury(s)["storage_lease_escrow_wallet"] = " "; },
       "SYSTEM_CHAIN_TREASURY_MISSING", "", "settings.treasury.storage_lease_escrow_wallet is required"},
      {"waiver as a text", kAllButSignatures,
       [](Json& s) {
         // The proof is removed first, otherwise it would satisfy the rule by itself and the
         // waiver would not be tested. The text "true" must not count as the boolean true.
         s["genesis"].as_object().erase("legacy_import");
         s["genesis"]["legacy_import_waiver"] = "true";
       },
       "SYSTEM_CHAIN_LEGACY_IMPORT_MISSING", "genesis.legacy_import",
       "legacy_import or legacy_import_waiver is required"},
      {"null proof", kAllButSignatures, [](Json& s) { s["genesis"]["legacy_import"] = nullptr; },
       "SYSTEM_CHAIN_LEGACY_IMPORT_MISSING", "genesis.legacy_import",
       "legacy_import or legacy_import_waiver is required"},
      {"proof false counts", kAllButSignatures, [](Json& s) { s["genesis"]["legacy_import"] = false; }, "",
       "", ""},
      {"waiver true", kAllButSignatures,
       [](Json& s) {
         // Counterpart of the text waiver: with the proof gone, a boolean true alone satisfies the
         // rule.
         s["genesis"].as_object().erase("legacy_import");
         s["genesis"]["legacy_import_waiver"] = true;
       },
       "", "", ""},
      {"supply source unavailable", kAllButSignatures,
       [](Json& s) { s["genesis"]["initial_supply"]["status"] = " source_unavailable "; },
       "SYSTEM_CHAIN_SUPPLY_CHECKPOINT_MISSING", "genesis.initial_supply",
       "token supply checkpoint is required"},
      {"supply as a number", kAllButSignatures,
       [](Json& s) { s["genesis"]["initial_supply"]["total_supply_units"] = 1000; },
       "SYSTEM_CHAIN_SUPPLY_CHECKPOINT_MISSING", "genesis.initial_supply",
       "token supply checkpoint is required"},
      {"supply digits with spaces around", kAllButSignatures,
       [](Json& s) { s["genesis"]["initial_supply"]["total_supply_units"] = " 42 "; }, "", "", ""},
      {"signatures asked for and absent",
       {false, true, false, false},
       [](Json&) {},
       "GENESIS_SIGNATURES_MISSING",
       "genesis_signatures",
       "genesis signatures do not meet threshold"},
      {"signatures present, no verifier",
       {false, true, false, false},
       [](Json& s) { s["genesis_signatures"] = Json::arr({Json::object()}); },
       "GENESIS_SIGNATURE_VERIFIER_UNAVAILABLE",
       "genesis_signatures",
       "ML-DSA genesis signature verifier is not configured"},
  };
  for (const auto& c : cases) {
    // A fresh seed for every row keeps one row's edit from reaching the next.
    Json seed = productionSeed();
    c.change(seed);
    PrimerFile file = asRead(seed);
    // Kept to compare after the call, so that a validator which fills in or normalises a field of
    // the seed is noticed.
    Json before = file.toJSON();
    // The verifier path is empty for all rows. That is what makes the row with a signature present
    // end in GENESIS_SIGNATURE_VERIFIER_UNAVAILABLE instead of a signature check.
    PrimerValidationResult r = ValidatePrimerFile(c.switches, "", file);
    EXPECT_EQ(file.toJSON(), before) << c.name << ": validation changed the seed";
    // A passing row has no code, path or message to compare; if it fails after all, the whole
    // result is printed to show which rule refused it.
    if (c.code.empty()) {
      EXPECT_TRUE(r.OK) << c.name << ": " << platform::json::dump(r.toJSON()).value();
      continue;
    }
    EXPECT_FALSE(r.OK) << c.name;
    EXPECT_EQ(r.ErrorCode, c.code) << c.name;
    // The path is compared even when it is empty: the missing production fields report their
    // message without a path, and a path appearing there would be a change of the result.
    EXPECT_EQ(r.Path, c.path) << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
    // Warnings belong to seeds that pass, so a failure must carry none.
    EXPECT_TRUE(r.Warnings.empty()) << c.name;
  }
}

// A seed holding only a network id passes while no switch is on, and what the switches would have
// demanded comes back as warnings instead. The list is compared as a vector, so its order is fixed
// as well.
TEST(PrimerValidation, WarningsOfABareSeedAndTheResultForm) {
  PrimerValidationResult r = ValidatePrimerFile(kNone, "", asReadText(R"({"network_id":"n"})"));
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.Warnings,
            (std::vector<std::string>{"genesis signatures are not present", "legacy import proof is missing",
                                      "token supply checkpoint is missing"}));
  // A passing result writes only ok and warnings, in that order, without empty error members.
  EXPECT_EQ(platform::json::dump(r.toJSON()).value(),
            R"({"ok":true,"warnings":["genesis signatures are not present","legacy import proof is missing",)"
            R"("token supply checkpoint is missing"]})");
  // The full seed has an import proof and a supply checkpoint, so two of the three warnings go and
  // the one about signatures stays.
  PrimerValidationResult full = ValidatePrimerFile(kAllButSignatures, "", asRead(productionSeed()));
  ASSERT_TRUE(full.OK);
  EXPECT_EQ(full.Warnings, std::vector<std::string>{"genesis signatures are not present"});
  EXPECT_EQ(platform::json::dump(PrimerValidationResult::failure("C", "m<", "p").toJSON()).value(),
            R"({"ok":false,"error_code":"C","message":"m\u003c","path":"p"})");
}

}  // namespace
}  // namespace meshd::tools
