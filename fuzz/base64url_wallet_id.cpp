// The base64url decoders of keys and signatures and the wallet id derived
// from a signing key. Decoding is exact: strict text decodes to bytes that
// encode back to that text (line breaks aside), bytes survive encoding and
// decoding, and the raw decoder is the strict one behind its alphabet check.
// A signing key derives one wallet id however its text is wrapped, and the
// base-62 digits are those of the key digest's value.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/multiprecision/cpp_int.hpp>

#include "fuzz_check.h"
#include "meshd/frame/encoding.h"
#include "meshd/wallets/wallet_id.h"

namespace frame = meshd::frame;
namespace wallets = meshd::wallets;
using meshd::fuzz::shown;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase62 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

void checkDecoders(std::string_view t) {
  auto strict = frame::decodeBase64URLStrict(t);
  if (strict) {
    FUZZ_CHECK(frame::encodeBase64URLRaw(*strict) == withoutLineBreaks(t),
               "strict text does not encode back to itself: " + shown(t));
  } else {
    const std::string& m = strict.error().message();
    FUZZ_CHECK(m.starts_with("illegal base64 data at input byte "), m);
    const auto pos = std::stoull(m.substr(m.rfind(' ') + 1));
    FUZZ_CHECK(pos < t.size(), "error names a byte past the input: " + m + " for " + shown(t));
  }
  auto raw = frame::decodeBase64URLRaw(t);
  const bool alphabet = !t.empty() && t.find_first_not_of(kAlphabet) == std::string_view::npos;
  FUZZ_CHECK(raw.has_value() == (alphabet && strict.has_value()),
             "raw decoder is not alphabet + strict: " + shown(t));
  if (raw) FUZZ_CHECK(*raw == *strict, "raw and strict decoders give different bytes");
  if (!alphabet) FUZZ_CHECK(!raw && raw.error().message() == "invalid base64url", "raw decoder error");
  if (raw) {
    FUZZ_CHECK(wallets::validateBase64URLRawLength(t, raw->size()), "length check refuses its own length");
    FUZZ_CHECK(!wallets::validateBase64URLRawLength(t, raw->size() + 1), "length check takes another length");
  }
}

void checkBase62(std::span<const std::uint8_t> bytes, int width) {
  const std::string out = wallets::base62FromBytes(bytes, width);
  if (width <= 0) {
    FUZZ_CHECK(out.empty(), "base62 of a width <= 0");
    return;
  }
  FUZZ_CHECK(out.size() == static_cast<size_t>(width), "base62 width");
  boost::multiprecision::cpp_int n;
  for (auto b : bytes) n = n * 256 + b;
  for (int i = width - 1; i >= 0; --i) {
    const auto digit = static_cast<size_t>(n % 62);
    n /= 62;
    FUZZ_CHECK(out[static_cast<size_t>(i)] == kBase62[digit],
               "base62 digit " + std::to_string(i) + " of " + out);
  }
}

// A signing key from fuzzer bytes, wrapped the ways a client may wrap it.
void checkSigningKey(FuzzedDataProvider& in) {
  std::vector<std::uint8_t> key = in.ConsumeBytes<std::uint8_t>(frame::kMLDSA65PublicKeyBytes);
  key.resize(frame::kMLDSA65PublicKeyBytes, 0x5a);
  const std::string text = frame::encodeBase64URLRaw(key);
  const std::string_view algorithms[] = {"",           "ML-DSA-65", " ml-dsa-65 ",
                                         "pq_mldsa65", "ML-DSA-87", "MLDSA65"};
  const std::string_view alg = algorithms[in.ConsumeIntegralInRange<size_t>(0, std::size(algorithms) - 1)];
  const bool algOK = alg.empty() || (alg.find('8') == std::string_view::npos && alg != "MLDSA65");

  auto clean = wallets::deriveWalletIDFromSignPublicKey(text, alg);
  FUZZ_CHECK(clean.has_value() == algOK, "wallet id of a well-formed key, algorithm " + std::string(alg));
  if (!clean) {
    FUZZ_CHECK(clean.error().message() == wallets::kSignPublicKeyFormError, clean.error().message());
    return;
  }
  FUZZ_CHECK(wallets::isWalletID(*clean), "derived wallet id shape: " + *clean);

  // Line breaks anywhere and blanks around it leave the id as it is.
  std::string wrapped = text;
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
    wrapped.insert(in.ConsumeIntegralInRange<size_t>(0, wrapped.size()), in.ConsumeBool() ? "\n" : "\r\n");
  }
  wrapped = std::string(in.ConsumeIntegralInRange<size_t>(0, 2), ' ') + wrapped + "\n";
  auto w = wallets::deriveWalletIDFromSignPublicKey(wrapped, alg);
  FUZZ_CHECK(w && *w == *clean, "wrapping changes the wallet id: " + shown(wrapped.substr(0, 80)));

  // One character more or less, or padding, and it is no key.
  std::string broken = text;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      broken.pop_back();
      break;
    case 1:
      broken += kAlphabet[in.ConsumeIntegralInRange<size_t>(0, 63)];
      break;
    case 2:
      broken += "=";
      break;
    default:
      broken.insert(in.ConsumeIntegralInRange<size_t>(0, broken.size()), "+");
      break;
  }
  FUZZ_CHECK(!wallets::deriveWalletIDFromSignPublicKey(broken, alg), "a broken key derived a wallet id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      const std::string t = in.ConsumeRemainingBytesAsString();
      checkDecoders(t);
      FUZZ_CHECK(
          wallets::isWalletID(t) == (t.size() == 32 && t.find_first_not_of(kBase62) == std::string::npos),
          "isWalletID: " + shown(t));
      break;
    }
    case 1: {
      auto bytes = in.ConsumeRemainingBytes<std::uint8_t>();
      auto back = frame::decodeBase64URLStrict(frame::encodeBase64URLRaw(bytes));
      FUZZ_CHECK(back && *back == bytes, "bytes do not survive base64url");
      break;
    }
    case 2: {
      const int width = in.ConsumeIntegralInRange<int>(-2, 48);
      checkBase62(in.ConsumeRemainingBytes<std::uint8_t>(), width);
      break;
    }
    default:
      checkSigningKey(in);
      break;
  }
  return 0;
}
