// lattix: the post-quantum helper. One run performs one single-shot command on hex arguments, verifies a
// batch read from standard input, or serves verification requests as a JSON-lines daemon. Every object it
// prints is compact JSON with its members in ascending key order (nlohmann-json's default object).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "lattix/request_scan.h"

namespace lattix {
namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
template <class T>
using Expected = std::expected<T, std::string>;
using Status = Expected<void>;

constexpr char kHex[] = "0123456789abcdef";

constexpr std::string_view kHelp =
    "lattix \u2014 Orvek relay PQ helper\n"
    "\n"
    "Single-shot commands (one exec per call):\n"
    "  mldsa-public-key-from-seed <seed_hex>\n"
    "  mlkem-public-key-from-seed <seed_hex>\n"
    "  wallet-id-from-sign-public <public_key_hex>\n"
    "  group-id-from-sign-public <public_key_hex>\n"
    "  mldsa-sign-from-seed <message_hex> <seed_hex>   (seed_hex \"-\": read it from stdin)\n"
    "  mldsa-verify <message_hex> <signature_hex> <public_key_hex>\n"
    "  mlkem-encaps-from-seed <public_key_hex> <seed_hex>\n"
    "  mlkem-decaps-from-seed <ciphertext_hex> <seed_hex>\n"
    "  build-entry-signature-container <signature_hex> [algorithm_id_decimal]\n"
    "\n"
    "Batch / streaming commands (used by relay for low-latency hot path):\n"
    "  mldsa-verify-batch    JSON array on stdin: [{\"m\":\"hex\",\"s\":\"hex\",\"p\":\"hex\"}, ...]\n"
    "                        prints {\"results\":[{\"ok\":bool}, ...]}\n"
    "  daemon-jsonl          long-running: reads JSON lines on stdin, writes JSON lines on stdout\n"
    "                        ops: ping, mldsa-verify, mldsa-verify-batch, shutdown\n"
    "\n";

// Digit value of every byte, -1 for a byte that is not a hex digit.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<int8_t>(10 + c);
  return t;
}();

// Arguments are taken exactly as passed: no trimming, no prefix, no separators.
Expected<Bytes> hex_to_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("hex string must have even length");
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = kHexValue[static_cast<unsigned char>(text[i])];
    const int lo = kHexValue[static_cast<unsigned char>(text[i + 1])];
    if (hi < 0 || lo < 0) return std::unexpected("invalid hex character");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// One hex argument: a key, seed or ciphertext of an exact byte length with the label its error names,
// or (no label) input of any length.
struct HexArg {
  std::string_view label;
  size_t bytes = 0;
};
constexpr HexArg kAnyLength{};

// The arguments in order against their table; the first one that fails gives the error.
Expected<std::vector<Bytes>> decode_hex_args(std::span<const HexArg> table,
                                             std::span<const std::string_view> args) {
  std::vector<Bytes> out;
  out.reserve(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    Expected<Bytes> bytes = hex_to_bytes(args[i]);
    if (!bytes) return std::unexpected(bytes.error());
    if (!table[i].label.empty() && bytes->size() != table[i].bytes)
      return std::unexpected(std::string(table[i].label) + " has unexpected byte length");
    out.push_back(std::move(*bytes));
  }
  return out;
}

std::string bytes_to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

Status expect_ok(int32_t rc, std::string_view label) {
  if (rc == 0) return {};
  return std::unexpected(std::string(label) + " failed with rc=" + std::to_string(rc));
}

// An empty input goes to the bridge as a null pointer, which is how it recognises a missing input.
const uint8_t* data_or_null(const Bytes& b) {
  return b.empty() ? nullptr : b.data();
}

// The algorithm identifier reads like strtoul in base 10: leading white space, one sign ("-" negates
// modulo 2^64), digits up to the first non-digit; no digit at all or more than 64 bits is an error.
Expected<uint64_t> parse_algorithm_id(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::string_view(" \t\n\v\f\r").find(text[i]) != std::string_view::npos) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::unexpected("stoul");
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected("stoul");
    value = value * 10 + digit;
  }
  return negative ? 0 - value : value;
}

constexpr HexArg kMldsaSeed{"mldsa seed", QOR_PQ_MLDSA65_SEED_BYTES};
constexpr HexArg kMldsaPublicKey{"mldsa public key", QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES};
constexpr HexArg kMlkemSeed{"mlkem seed", QOR_PQ_MLKEM768_KEYPAIR_SEED_BYTES};
constexpr HexArg kMlkemPublicKey{"mlkem public key", QOR_PQ_MLKEM768_PUBLIC_KEY_BYTES};
constexpr HexArg kMlkemEncapsSeed{"mlkem encaps seed", QOR_PQ_MLKEM768_ENCAPS_SEED_BYTES};
constexpr HexArg kMlkemCiphertext{"mlkem ciphertext", QOR_PQ_MLKEM768_CIPHERTEXT_BYTES};

// A command's hex arguments arrive decoded against its table; `rest` holds the words after them.
using Args = std::span<const Bytes>;
using Rest = std::span<const std::string_view>;

// message, signature, public key.
constexpr HexArg kVerifyArgs[] = {kAnyLength, kAnyLength, kMldsaPublicKey};

bool mldsa65_verify_decoded(Args args) {
  const Bytes& message = args[0];
  const Bytes& signature = args[1];
  return qor_pq_mldsa65_verify(data_or_null(message), message.size(), data_or_null(signature),
                               signature.size(), args[2].data()) == 0;
}

// Decoding buffers kept across the items of a batch, so a batch allocates once rather than per item.
struct VerifyBuffers {
  Bytes args[3];
};

// hex_to_bytes into a reused buffer: the same checks in the same order, the same messages.
Status hex_into(std::string_view text, Bytes& out) {
  if (text.size() % 2 != 0) return std::unexpected("hex string must have even length");
  out.resize(text.size() / 2);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  int bad = 0;  // any negative digit value leaves the sign bit set
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = kHexValue[in[2 * i]];
    const int lo = kHexValue[in[2 * i + 1]];
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (bad < 0) return std::unexpected("invalid hex character");
  return {};
}

// Shared by the op "mldsa-verify", the daemon batch and the standard-input batch. Decodes as
// decode_hex_args does with kVerifyArgs: message, signature, then the key and its length.
Expected<bool> mldsa65_verify_hex(std::string_view message_hex, std::string_view signature_hex,
                                  std::string_view public_key_hex, VerifyBuffers& buffers) {
  const std::string_view words[] = {message_hex, signature_hex, public_key_hex};
  for (size_t i = 0; i < 3; ++i) {
    if (Status st = hex_into(words[i], buffers.args[i]); !st) return std::unexpected(st.error());
  }
  if (buffers.args[2].size() != kMldsaPublicKey.bytes)
    return std::unexpected(std::string(kMldsaPublicKey.label) + " has unexpected byte length");
  return mldsa65_verify_decoded(buffers.args);
}

// Compact output; a text that is not valid UTF-8 (only a parser message can carry one) is written with
// U+FFFD in place of the bad bytes rather than failing the reply.
std::string to_line(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json error_object(std::string text) {
  json out = json::object();
  out["error"] = std::move(text);
  out["ok"] = false;
  return out;
}

json ok_object(bool ok) {
  json out = json::object();
  out["ok"] = ok;
  return out;
}

// A verify item: three string members "m", "s" and "p"; other members are ignored.
Expected<bool> verify_item(const json& item, VerifyBuffers& buffers) {
  const std::string* fields[3] = {};
  static constexpr const char* kKeys[3] = {"m", "s", "p"};
  for (size_t i = 0; i < 3; ++i) {
    const json* member = nullptr;
    try {
      member = &item.at(kKeys[i]);  // the reader's message names a missing key or a non-object item
    } catch (const json::exception& e) {
      return std::unexpected(e.what());
    }
    if (!member->is_string()) {
      return std::unexpected(std::string("member '") + kKeys[i] + "' must be a string, but is " +
                             member->type_name());
    }
    fields[i] = &member->get_ref<const std::string&>();
  }
  return mldsa65_verify_hex(*fields[0], *fields[1], *fields[2], buffers);
}

json item_result(const json& item, VerifyBuffers& buffers) {
  Expected<bool> ok = verify_item(item, buffers);
  return ok ? ok_object(*ok) : error_object(std::move(ok.error()));
}

// One bad element never stops the batch: it becomes a result with "error".
json batch_result(const json& items) {
  VerifyBuffers buffers;
  json results = json::array();
  for (const json& item : items) results.push_back(item_result(item, buffers));
  json out = json::object();
  out["results"] = std::move(results);
  return out;
}

// batch_result over items the quick reader found, written out directly: byte for byte what to_line
// makes of batch_result for the same items.
std::string scanned_batch_line(std::span<const ItemText> items, VerifyBuffers& buffers) {
  std::string out = "{\"results\":[";
  out.reserve(out.size() + items.size() * 12 + 3);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    const Expected<bool> ok = mldsa65_verify_hex(items[i].m, items[i].s, items[i].p, buffers);
    if (ok) {
      out += *ok ? "{\"ok\":true}" : "{\"ok\":false}";
    } else {
      out += to_line(error_object(ok.error()));
    }
  }
  out += "]}";
  return out;
}

struct Reply {
  json body;
  bool stop = false;
};

Reply answer_request(std::string_view line) {
  json request;
  try {
    request = json::parse(line.begin(), line.end());
  } catch (const json::exception& e) {
    return {error_object(std::string("parse: ") + e.what())};
  }
  const auto op_it = request.is_object() ? request.find("op") : request.end();
  if (!request.is_object() || op_it == request.end() || !op_it->is_string()) {
    return {error_object("missing 'op'")};
  }
  const std::string& op = op_it->get_ref<const std::string&>();
  if (op == "ping") return {ok_object(true)};
  if (op == "mldsa-verify") {
    VerifyBuffers buffers;
    Expected<bool> ok = verify_item(request, buffers);
    return {ok ? ok_object(*ok) : error_object(std::move(ok.error()))};
  }
  if (op == "mldsa-verify-batch") {
    const auto items = request.find("items");
    if (items == request.end() || !items->is_array()) return {error_object("missing 'items' array")};
    return {batch_result(*items)};
  }
  if (op == "shutdown") return {ok_object(true), true};
  return {error_object("unknown op: " + op)};
}

bool write_text(std::string_view line) {
  std::cout << line << '\n' << std::flush;
  return static_cast<bool>(std::cout);
}

bool write_line(const json& value) {
  return write_text(to_line(value));
}

int write_failed() {
  std::cerr << "lattix: writing to standard output failed\n";
  return 1;
}

// Lines of standard input, each up to (not including) its "\n"; a last line without one still counts.
// A batch line runs to megabytes, so input is read in large blocks and a line is handed out in place.
// A read error ends the input at once, a partly read line included.
class LineReader {
 public:
  // False at the end of input.
  bool next(std::string_view& line) {
    for (size_t scanned = start_;;) {
      if (const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned)) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
        line = std::string_view(buf_.data() + start_, at - start_);
        start_ = at + 1;
        return true;
      }
      scanned = end_;
      if (eof_) {
        if (start_ == end_) return false;
        line = std::string_view(buf_.data() + start_, end_ - start_);
        start_ = end_;
        return true;
      }
      if (!fill()) return false;
      scanned -= moved_;
    }
  }

 private:
  static constexpr size_t kBlock = 1 << 20;

  // Reads more after the pending bytes, moving them to the front first; false on a read error.
  bool fill() {
    moved_ = start_;
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < kBlock / 2) buf_.resize(std::max(buf_.size() * 2, kBlock));
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf_.data() + end_, buf_.size() - end_);
      if (n > 0) {
        end_ += static_cast<size_t>(n);
        return true;
      }
      if (n == 0) {
        eof_ = true;
        return true;
      }
      if (errno != EINTR) return false;
    }
  }

  std::string buf_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // end of the bytes read
  size_t moved_ = 0;  // how far the last fill moved the pending bytes forward
  bool eof_ = false;
};

int run_daemon_jsonl() {
  LineReader input;
  std::string_view line;
  std::vector<ItemText> scanned;
  VerifyBuffers buffers;
  while (input.next(line)) {
    if (line.empty()) continue;
    // The batch lines meshd writes skip the JSON document; any other line is read in full.
    if (scan_batch_request(line, scanned)) {
      if (!write_text(scanned_batch_line(scanned, buffers))) return write_failed();
      continue;
    }
    const Reply reply = answer_request(line);
    if (!write_line(reply.body)) return write_failed();
    if (reply.stop) return 0;
  }
  return 0;
}

// All of standard input; a read error ends it as the end of input does.
std::string read_all_stdin() {
  std::string input;
  size_t used = 0;
  for (;;) {
    if (input.size() - used < 64 * 1024) input.resize(std::max<size_t>(input.size() * 2, 256 * 1024));
    const ssize_t n = ::read(STDIN_FILENO, input.data() + used, input.size() - used);
    if (n > 0) {
      used += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  input.resize(used);
  return input;
}

int run_mldsa_verify_batch_from_stdin() {
  const std::string input = read_all_stdin();
  std::vector<ItemText> scanned;
  if (scan_item_array(input, scanned)) {
    VerifyBuffers buffers;
    return write_text(scanned_batch_line(scanned, buffers)) ? 0 : write_failed();
  }
  json items;
  try {
    items = json::parse(input);
  } catch (const json::exception& e) {
    std::cerr << "mldsa-verify-batch: invalid JSON on stdin: " << e.what() << '\n';
    return 2;
  }
  if (!items.is_array()) {
    std::cerr << "mldsa-verify-batch: stdin JSON must be an array\n";
    return 2;
  }
  if (!write_line(batch_result(items))) return write_failed();
  return 0;
}

Expected<json> single(std::string_view key, std::string value) {
  json out = json::object();
  out[std::string(key)] = std::move(value);
  return out;
}

Expected<json> mldsa_public_key_from_seed(Args args, Rest) {
  Bytes pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  if (Status st =
          expect_ok(qor_pq_mldsa65_keypair_from_seed(args[0].data(), pk.data(), sk.data()), "mldsa keypair");
      !st) {
    return std::unexpected(st.error());
  }
  return single("public_key_hex", bytes_to_hex(pk));
}

Expected<json> mlkem_public_key_from_seed(Args args, Rest) {
  Bytes pk(QOR_PQ_MLKEM768_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLKEM768_SECRET_KEY_BYTES);
  if (Status st =
          expect_ok(qor_pq_mlkem768_keypair_from_seed(args[0].data(), pk.data(), sk.data()), "mlkem keypair");
      !st) {
    return std::unexpected(st.error());
  }
  return single("public_key_hex", bytes_to_hex(pk));
}

Expected<json> wallet_id_from_sign_public(Args args, Rest) {
  const Bytes& key = args[0];
  uint8_t id[QOR_PQ_WALLET_ID_BUFFER_BYTES] = {};
  if (Status st = expect_ok(
          qor_pq_wallet_id_from_canonical_sign_public_key(data_or_null(key), key.size(), id), "wallet id");
      !st) {
    return std::unexpected(st.error());
  }
  return single("wallet_id", std::string(reinterpret_cast<const char*>(id), QOR_PQ_WALLET_ID_CHARS));
}

Expected<json> group_id_from_sign_public(Args args, Rest) {
  const Bytes& key = args[0];
  Bytes id(QOR_PQ_GROUP_ID_BYTES);
  if (Status st =
          expect_ok(qor_pq_group_id_from_canonical_sign_public_key(data_or_null(key), key.size(), id.data()),
                    "group id");
      !st) {
    return std::unexpected(st.error());
  }
  return single("group_id_hex", bytes_to_hex(id));
}

Expected<json> mldsa_sign_from_seed(Args args, Rest) {
  const Bytes& message = args[0];
  Bytes pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  if (Status st =
          expect_ok(qor_pq_mldsa65_keypair_from_seed(args[1].data(), pk.data(), sk.data()), "mldsa keypair");
      !st) {
    return std::unexpected(st.error());
  }
  Bytes sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  size_t sig_len = 0;
  if (Status st = expect_ok(qor_pq_mldsa65_sign_deterministic(data_or_null(message), message.size(),
                                                              sk.data(), sig.data(), &sig_len),
                            "mldsa sign");
      !st) {
    return std::unexpected(st.error());
  }
  return single("signature_hex", bytes_to_hex(std::span(sig).first(sig_len)));
}

Expected<json> mldsa_verify(Args args, Rest) {
  return ok_object(mldsa65_verify_decoded(args));
}

Expected<json> mlkem_encaps_from_seed(Args args, Rest) {
  const Bytes& seed = args[1];
  Bytes ct(QOR_PQ_MLKEM768_CIPHERTEXT_BYTES), ss(QOR_PQ_MLKEM768_SHARED_SECRET_BYTES);
  if (Status st =
          expect_ok(qor_pq_mlkem768_encaps_from_seed(args[0].data(), seed.data(), ct.data(), ss.data()),
                    "mlkem encaps");
      !st) {
    return std::unexpected(st.error());
  }
  json out = json::object();
  out["ciphertext_hex"] = bytes_to_hex(ct);
  out["seed_hex"] = bytes_to_hex(seed);
  out["shared_secret_hex"] = bytes_to_hex(ss);
  return out;
}

Expected<json> mlkem_decaps_from_seed(Args args, Rest) {
  Bytes pk(QOR_PQ_MLKEM768_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLKEM768_SECRET_KEY_BYTES);
  if (Status st =
          expect_ok(qor_pq_mlkem768_keypair_from_seed(args[1].data(), pk.data(), sk.data()), "mlkem keypair");
      !st) {
    return std::unexpected(st.error());
  }
  Bytes ss(QOR_PQ_MLKEM768_SHARED_SECRET_BYTES);
  if (Status st = expect_ok(qor_pq_mlkem768_decaps(args[0].data(), sk.data(), ss.data()), "mlkem decaps");
      !st) {
    return std::unexpected(st.error());
  }
  return single("shared_secret_hex", bytes_to_hex(ss));
}

// The optional algorithm identifier after the signature is decimal, so it comes in `rest`.
Expected<json> build_entry_signature_container(Args args, Rest rest) {
  const Bytes& sig = args[0];
  uint64_t algorithm_id = 1;
  if (!rest.empty()) {
    Expected<uint64_t> parsed = parse_algorithm_id(rest[0]);
    if (!parsed) return std::unexpected(parsed.error());
    algorithm_id = *parsed;
  }
  Bytes out(sig.size() + 3);
  size_t out_len = 0;
  if (Status st = expect_ok(
          qor_pq_build_entry_signature_container(static_cast<int32_t>(algorithm_id & 0xFF), data_or_null(sig),
                                                 sig.size(), out.data(), out.size(), &out_len),
          "entry signature container");
      !st) {
    return std::unexpected(st.error());
  }
  return single("container_hex", bytes_to_hex(std::span(out).first(out_len)));
}

struct Command {
  std::string_view name;
  size_t min_words;
  size_t max_words;
  std::string_view usage;
  std::span<const HexArg> hex_args;  // the leading arguments, decoded before `run`
  Expected<json> (*run)(Args args, Rest rest);
};

constexpr HexArg kMldsaSeedArgs[] = {kMldsaSeed};
constexpr HexArg kMlkemSeedArgs[] = {kMlkemSeed};
constexpr HexArg kAnyLengthArgs[] = {kAnyLength};
constexpr HexArg kSignArgs[] = {kAnyLength, kMldsaSeed};
constexpr HexArg kEncapsArgs[] = {kMlkemPublicKey, kMlkemEncapsSeed};
constexpr HexArg kDecapsArgs[] = {kMlkemCiphertext, kMlkemSeed};

// In the order the names are compared; the word counts include the program and the command.
constexpr Command kCommands[] = {
    {"mldsa-public-key-from-seed", 3, 3, "usage: lattix mldsa-public-key-from-seed <seed_hex>",
     kMldsaSeedArgs, mldsa_public_key_from_seed},
    {"mlkem-public-key-from-seed", 3, 3, "usage: lattix mlkem-public-key-from-seed <seed_hex>",
     kMlkemSeedArgs, mlkem_public_key_from_seed},
    {"wallet-id-from-sign-public", 3, 3, "usage: lattix wallet-id-from-sign-public <public_key_hex>",
     kAnyLengthArgs, wallet_id_from_sign_public},
    {"group-id-from-sign-public", 3, 3, "usage: lattix group-id-from-sign-public <public_key_hex>",
     kAnyLengthArgs, group_id_from_sign_public},
    {"mldsa-sign-from-seed", 4, 4, "usage: lattix mldsa-sign-from-seed <message_hex> <seed_hex>", kSignArgs,
     mldsa_sign_from_seed},
    {"mldsa-verify", 5, 5, "usage: lattix mldsa-verify <message_hex> <signature_hex> <public_key_hex>",
     kVerifyArgs, mldsa_verify},
    {"mlkem-encaps-from-seed", 4, 4, "usage: lattix mlkem-encaps-from-seed <public_key_hex> <seed_hex>",
     kEncapsArgs, mlkem_encaps_from_seed},
    {"mlkem-decaps-from-seed", 4, 4, "usage: lattix mlkem-decaps-from-seed <ciphertext_hex> <seed_hex>",
     kDecapsArgs, mlkem_decaps_from_seed},
    {"build-entry-signature-container", 3, 4,
     "usage: lattix build-entry-signature-container <signature_hex> [algorithm_id_decimal]", kAnyLengthArgs,
     build_entry_signature_container},
};

// Every command takes at least its hex arguments.
static_assert([] {
  for (const Command& cmd : kCommands) {
    if (cmd.min_words < 2 + cmd.hex_args.size()) return false;
  }
  return true;
}());

Expected<json> run_command(std::span<const std::string_view> words) {
  for (const Command& cmd : kCommands) {
    if (words[1] != cmd.name) continue;
    if (words.size() < cmd.min_words || words.size() > cmd.max_words)
      return std::unexpected(std::string(cmd.usage));
    const std::span<const std::string_view> given = words.subspan(2);
    Expected<std::vector<Bytes>> args = decode_hex_args(cmd.hex_args, given);
    if (!args) return std::unexpected(args.error());
    return cmd.run(*args, given.subspan(cmd.hex_args.size()));
  }
  return std::unexpected("unknown command: " + std::string(words[1]));
}

int run(std::span<const std::string_view> words) {
  if (words.size() < 2 || words[1] == "help" || words[1] == "--help" || words[1] == "-h") {
    std::cout << kHelp << std::flush;
    return std::cout ? 0 : write_failed();
  }
  if (words[1] == "mldsa-verify-batch") return run_mldsa_verify_batch_from_stdin();
  if (words[1] == "daemon-jsonl") return run_daemon_jsonl();
  // A seed given as "-" comes on standard input, so it never shows in a
  // process listing.
  std::vector<std::string_view> given(words.begin(), words.end());
  std::string stdin_seed;
  if (given.size() == 4 && given[1] == "mldsa-sign-from-seed" && given[3] == "-") {
    stdin_seed.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    const auto first = stdin_seed.find_first_not_of(" \t\r\n");
    const auto last = stdin_seed.find_last_not_of(" \t\r\n");
    stdin_seed = first == std::string::npos ? std::string() : stdin_seed.substr(first, last - first + 1);
    given[3] = stdin_seed;
  }
  Expected<json> result = run_command(given);
  if (!result) {
    std::cerr << result.error() << '\n';
    return 1;
  }
  return write_line(*result) ? 0 : write_failed();
}

}  // namespace
}  // namespace lattix

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  try {
    const std::vector<std::string_view> words(argv, argv + argc);
    return lattix::run(words);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  } catch (...) {
    std::cerr << "lattix: unexpected failure\n";
  }
  return 1;
}
