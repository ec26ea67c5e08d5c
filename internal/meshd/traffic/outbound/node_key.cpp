#include "meshd/traffic/outbound/node_key.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/env.h"
#include "meshd/frame/private_file.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/state.h"
#include "platform/log/log.h"

namespace meshd::traffic {

using platform::ErrorCode;
using platform::Result;
using platform::crypto::Bytes;
using platform::crypto::ByteView;

namespace {

constexpr std::size_t kSeedBytes = QOR_PQ_MLDSA65_SEED_BYTES;
constexpr std::size_t kSecretBytes = QOR_PQ_MLDSA65_SECRET_KEY_BYTES;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct P8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct ObjDeleter {
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};

// Wipes a buffer of secret bytes when it goes out of scope.
template <class Buffer>
struct Wipe {
  Buffer& buf;
  ~Wipe() {
    if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
  }
};

// One DER element with a single-byte tag: its tag, its contents and what follows.
struct Element {
  uint8_t tag = 0;
  ByteView content;
  ByteView rest;
};

std::optional<Element> readElement(ByteView in) {
  if (in.size() < 2) return std::nullopt;
  Element e;
  e.tag = in[0];
  std::size_t pos = 2;
  std::size_t len = in[1];
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 3 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    pos += n;
  }
  if (in.size() - pos < len) return std::nullopt;
  e.content = in.subspan(pos, len);
  e.rest = in.subspan(pos + len);
  return e;
}

platform::Error formError() {
  return platform::Error(ErrorCode::InvalidArgument,
                         "ML-DSA-65 private key is none of the seed, expanded and both forms");
}

// DER length octets of n (n below 2^16).
void appendLength(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n & 0xff));
  }
}

void appendElement(Bytes& out, uint8_t tag, ByteView content) {
  out.push_back(tag);
  appendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// The key of the private-key octets of the PKCS#8 structure.
Result<NodeSigningKey> keyFromPrivateOctets(ByteView octets) {
  auto outer = readElement(octets);
  if (!outer || !outer->rest.empty()) return std::unexpected(formError());
  if (outer->tag == 0x80 && outer->content.size() == kSeedBytes) return nodeKeyFromSeed(outer->content);
  if (outer->tag == 0x04 && outer->content.size() == kSecretBytes) {
    NodeSigningKey key;
    key.secretKey.assign(outer->content.begin(), outer->content.end());
    return key;
  }
  if (outer->tag == 0x30) {
    auto seed = readElement(outer->content);
    if (!seed || seed->tag != 0x04 || seed->content.size() != kSeedBytes) return std::unexpected(formError());
    auto expanded = readElement(seed->rest);
    if (!expanded || expanded->tag != 0x04 || expanded->content.size() != kSecretBytes ||
        !expanded->rest.empty()) {
      return std::unexpected(formError());
    }
    auto key = nodeKeyFromSeed(seed->content);
    if (!key) return key;
    // Two keys in one file that disagree: which one the node signs with would
    // be a guess, so neither is used.
    if (!std::equal(key->secretKey.begin(), key->secretKey.end(), expanded->content.begin(),
                    expanded->content.end())) {
      return platform::fail(ErrorCode::InvalidArgument,
                            "ML-DSA-65 private key: seed and expanded key differ");
    }
    return key;
  }
  return std::unexpected(formError());
}

std::shared_ptr<const NodeSigningKey> loadWithWarning() {
  auto key = loadNodeKeyFromEnv();
  if (!key) {
    platform::log::warn("relay node signing key unavailable; peer calls are sent unsigned",
                        {{"env", kNodeKeyFileEnv}, {"error", key.error().message()}});
    return nullptr;
  }
  return std::make_shared<const NodeSigningKey>(std::move(*key));
}

}  // namespace

NodeSigningKey::~NodeSigningKey() {
  if (!secretKey.empty()) OPENSSL_cleanse(secretKey.data(), secretKey.size());
}

Result<NodeSigningKey> nodeKeyFromSeed(ByteView seed) {
  if (seed.size() != kSeedBytes) {
    return platform::fail(ErrorCode::InvalidArgument,
                          fmt::format("ML-DSA-65 seed has {} bytes, want {}", seed.size(), kSeedBytes));
  }
  NodeSigningKey key;
  key.publicKey.resize(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  key.secretKey.resize(kSecretBytes);
  if (qor_pq_mldsa65_keypair_from_seed(seed.data(), key.publicKey.data(), key.secretKey.data()) != 0) {
    return platform::fail(ErrorCode::Internal, "ML-DSA-65 key pair from seed failed");
  }
  return key;
}

Result<NodeSigningKey> decodeNodeKeyPEM(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT32_MAX)) {
    return platform::fail(ErrorCode::InvalidArgument, "private key file is too large");
  }
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return platform::fail(ErrorCode::Internal, "BIO_new_mem_buf failed");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Deleter> p8(
      PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr));
  if (!p8) return platform::fail(ErrorCode::InvalidArgument, "no PEM \"PRIVATE KEY\" (PKCS#8) block");
  const ASN1_OBJECT* alg = nullptr;
  const unsigned char* octets = nullptr;
  int octetsLen = 0;
  if (PKCS8_pkey_get0(&alg, &octets, &octetsLen, nullptr, p8.get()) != 1 || !alg || !octets ||
      octetsLen < 0) {
    return platform::fail(ErrorCode::InvalidArgument, "unreadable PKCS#8 private key");
  }
  char oid[80] = {0};
  if (OBJ_obj2txt(oid, sizeof oid, alg, 1) <= 0 || std::string_view(oid) != kMLDSA65AlgorithmOID) {
    return platform::fail(ErrorCode::InvalidArgument, fmt::format("private key algorithm {} is not ML-DSA-65",
                                                                  oid[0] ? oid : "(unknown)"));
  }
  return keyFromPrivateOctets(ByteView(octets, static_cast<std::size_t>(octetsLen)));
}

Result<NodeSigningKey> loadNodeKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::fail(ErrorCode::NotFound, fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Wipe<std::string> wipe{text};
  if (in.bad()) return platform::fail(ErrorCode::Io, fmt::format("read {} failed", path));
  auto key = decodeNodeKeyPEM(text);
  if (!key) return std::unexpected(std::move(key.error()).wrap(path));
  return key;
}

Result<std::string> encodeNodeKeyPEM(ByteView seed, NodeKeyForm form) {
  auto key = nodeKeyFromSeed(seed);
  if (!key) return std::unexpected(std::move(key.error()));
  Bytes octets;
  Wipe<Bytes> wipeOctets{octets};
  switch (form) {
    case NodeKeyForm::Seed:
      appendElement(octets, 0x80, seed);
      break;
    case NodeKeyForm::Expanded:
      appendElement(octets, 0x04, key->secretKey);
      break;
    case NodeKeyForm::Both: {
      Bytes inner;
      Wipe<Bytes> wipeInner{inner};
      appendElement(inner, 0x04, seed);
      appendElement(inner, 0x04, key->secretKey);
      appendElement(octets, 0x30, inner);
      break;
    }
  }
  std::unique_ptr<ASN1_OBJECT, ObjDeleter> obj(OBJ_txt2obj(std::string(kMLDSA65AlgorithmOID).c_str(), 1));
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Deleter> p8(PKCS8_PRIV_KEY_INFO_new());
  if (!obj || !p8) return platform::fail(ErrorCode::Internal, "PKCS#8 structure could not be made");
  auto* buf = static_cast<unsigned char*>(OPENSSL_malloc(octets.size()));
  if (!buf) return platform::fail(ErrorCode::Internal, "out of memory");
  std::memcpy(buf, octets.data(), octets.size());
  // On success the structure owns both the object and the buffer.
  if (PKCS8_pkey_set0(p8.get(), obj.get(), 0, V_ASN1_UNDEF, nullptr, buf, static_cast<int>(octets.size())) !=
      1) {
    OPENSSL_clear_free(buf, octets.size());
    return platform::fail(ErrorCode::Internal, "PKCS#8 private key could not be set");
  }
  (void)obj.release();
  std::unique_ptr<BIO, BioDeleter> out(BIO_new(BIO_s_secmem()));
  if (!out || PEM_write_bio_PKCS8_PRIV_KEY_INFO(out.get(), p8.get()) != 1) {
    return platform::fail(ErrorCode::Internal, "PEM private key could not be written");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  if (len <= 0 || !data) return platform::fail(ErrorCode::Internal, "PEM private key could not be written");
  return std::string(data, static_cast<std::size_t>(len));
}

Result<NodeSigningKey> writeNewNodeKeyFile(const std::string& path) {
  auto seed = platform::crypto::randomBytes(32);
  if (!seed) return std::unexpected(std::move(seed.error()).wrap("node key seed"));
  Wipe<Bytes> wipeSeed{*seed};
  auto pem = encodeNodeKeyPEM(*seed);
  if (!pem) return std::unexpected(std::move(pem.error()));
  Wipe<std::string> wipePem{*pem};
  auto key = nodeKeyFromSeed(*seed);
  if (!key) return std::unexpected(std::move(key.error()));
  // A key that exists is the node's identity and must never be replaced.
  if (auto st = frame::writePrivateFile(path, *pem); !st) return std::unexpected(std::move(st.error()));
  return key;
}

Result<NodeSigningKey> loadNodeKeyFromEnv() {
  const std::string path(frame::trimSpace(frame::lookupEnv(std::string(kNodeKeyFileEnv)).value_or("")));
  if (path.empty()) return platform::fail(ErrorCode::NotFound, fmt::format("{} is not set", kNodeKeyFileEnv));
  return loadNodeKeyFile(path);
}

std::shared_ptr<const NodeSigningKey> nodeSigningKey(frame::App* app) {
  if (app && app->traffic) {
    State& st = *app->traffic;
    std::lock_guard lock(st.outboundMu);
    if (!st.nodeKeyLoaded) {
      st.nodeKey = loadWithWarning();
      st.nodeKeyLoaded = true;
    }
    return st.nodeKey;
  }
  // Calls made without an App sign with the key of the process, read once.
  static const std::shared_ptr<const NodeSigningKey> process = loadWithWarning();
  return process;
}

}  // namespace meshd::traffic
