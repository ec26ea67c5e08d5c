// The early-reject checks on request bodies as the dispatcher decodes them.
// Every refusal is one of the reason codes the checks can give; a batch route
// refuses with the reason its first refused item gets on its own route, up to
// the first item that is no dictionary; the checks read nothing but the
// payload and the clock they are given.
#include <fuzzer/FuzzedDataProvider.h>

#include <set>

#include "fuzz_check.h"
#include "meshd/frame/payload.h"
#include "meshd/traffic/early_reject.h"

namespace json = platform::json;
namespace traffic = meshd::traffic;
using meshd::fuzz::shown;

namespace {

constexpr int64_t kNowMicros = 1'760'000'000'000'000;

const std::set<std::string, std::less<>> kReasons = {"from_wallet_id_format",
                                                     "sender_format",
                                                     "wallet_id_format",
                                                     "to_wallet_id_format",
                                                     "receiver_format",
                                                     "target_wallet_id_format",
                                                     "server_wallet_id_format",
                                                     "relay_wallet_id_format",
                                                     "nonce_id_format",
                                                     "block_id_format",
                                                     "microtimestamputc_window",
                                                     "signature_format",
                                                     "sign_format",
                                                     "wallet_signature_format",
                                                     "transfer_signature_format",
                                                     "sign_relay_format",
                                                     "delegate_pubkey_format",
                                                     "wallet_nonce_read_blocks_count_validation_failed",
                                                     "amount_format",
                                                     "amount_units_format",
                                                     "memo_format",
                                                     "commit_hash_format"};

// Batch routes and the single route whose check each item gets.
struct BatchRoute {
  std::string_view route, field, single;
};
constexpr BatchRoute kBatches[] = {
    {"/batch/block/validate", "items", "/block/validate"},
    {"/batch/wallet/nonce/read", "items", "/wallet/nonce/read"},
    {"/batch/wallet/nonce/write", "items", "/wallet/nonce/write"},
    {"/wallet/transfer/multiple", "transfers", "/wallet/transfer"},
};
constexpr std::string_view kSingles[] = {
    "/block/validate",      "/wallet/transfer",         "/wallet/nonce/read",         "/wallet/nonce/write",
    "/wallet/nonce/append", "/wallet/nonce/read/batch", "/wallet/nonce/append/batch", "/wallet/nonce/verify",
    "/wallet/balance",
};

std::string reason(std::string_view route, const json::Json& payload) {
  std::string r = traffic::earlyRejectReason(route, payload, kNowMicros);
  FUZZ_CHECK(r.empty() || kReasons.contains(r), "unknown reason " + shown(r) + " on " + std::string(route));
  FUZZ_CHECK(traffic::earlyRejectReason(route, payload, kNowMicros) == r, "the checks are not deterministic");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  platform::http::Request req;
  req.method = "POST";
  req.body_declared = true;
  const int64_t limit = in.ConsumeIntegralInRange<int64_t>(1, 256);
  req.body = in.ConsumeRemainingBytesAsString();
  auto payload = meshd::frame::decodeJSONBody(req, meshd::frame::kDefaultMaxBodyBytes);
  // A body the limited reader takes is the body the whole reader takes.
  if (auto limited = meshd::frame::decodeJSONBody(req, limit)) {
    FUZZ_CHECK(payload && *payload == *limited, "the limited reader took another body: " + shown(req.body));
  } else if (req.body.size() > static_cast<size_t>(limit) && payload) {
    FUZZ_CHECK(meshd::frame::isBodyTooLarge(limited.error()),
               "over the limit but not too large: " + shown(req.body));
  }
  if (!payload) return 0;
  FUZZ_CHECK(payload->is_object(), "the body decoder let through a payload that is no dictionary");

  for (std::string_view route : kSingles) {
    const std::string r = reason(route, *payload);
    if (route == "/wallet/balance") FUZZ_CHECK(r.empty(), "a route without checks refused: " + r);
  }
  for (const auto& b : kBatches) {
    std::string want;
    if (const json::Json* list = payload->find(b.field); list && list->is_array()) {
      for (const json::Json& item : list->as_array()) {
        if (!item.is_object()) break;
        want = reason(b.single, item);
        if (!want.empty()) break;
      }
    }
    FUZZ_CHECK(reason(b.route, *payload) == want,
               "batch route " + std::string(b.route) + " differs from its items");
    // The payload as the only item of a batch gets its own reason.
    json::Json wrapped = json::Json::object();
    wrapped[b.field] = json::Json::arr({*payload});
    FUZZ_CHECK(reason(b.route, wrapped) == reason(b.single, *payload),
               "one-item batch differs from the item");
  }
  return 0;
}
