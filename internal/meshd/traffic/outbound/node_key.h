// The node's ML-DSA-65 signing key: a PEM "PRIVATE KEY" (PKCS#8) file with the
// ML-DSA-65 algorithm id, holding the 32-byte seed, the 4032-byte expanded key,
// or both. The same file format serves warden and the key tools.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "platform/crypto/digest.h"
#include "platform/error.h"

namespace meshd::traffic {

inline constexpr std::string_view kMLDSA65AlgorithmOID = "2.16.840.1.101.3.4.3.18";
inline constexpr std::string_view kNodeKeyFileEnv = "RELAY_NODE_PRIVATE_KEY_FILE";

// The three private-key forms of the file: [0] IMPLICIT OCTET STRING of the
// seed, OCTET STRING of the expanded key, SEQUENCE of both.
enum class NodeKeyForm { Seed, Expanded, Both };

struct NodeSigningKey {
  NodeSigningKey() = default;
  NodeSigningKey(const NodeSigningKey&) = delete;
  NodeSigningKey& operator=(const NodeSigningKey&) = delete;
  NodeSigningKey(NodeSigningKey&&) noexcept = default;
  NodeSigningKey& operator=(NodeSigningKey&&) noexcept = default;
  // The secret bytes do not outlive the key in memory.
  ~NodeSigningKey();

  platform::crypto::Bytes secretKey;  // the 4032-byte expanded key
  platform::crypto::Bytes publicKey;  // 1952 bytes; empty when the file held only the expanded key
};

// The key pair of a 32-byte seed.
platform::Result<NodeSigningKey> nodeKeyFromSeed(platform::crypto::ByteView seed);

// Reads a PEM PKCS#8 ML-DSA-65 private key in any of the three forms. A file
// with both forms must hold the expanded key of its seed. Errors never carry
// key bytes.
platform::Result<NodeSigningKey> decodeNodeKeyPEM(std::string_view pem);
platform::Result<NodeSigningKey> loadNodeKeyFile(const std::string& path);

// The PEM file of a 32-byte seed in the given form.
platform::Result<std::string> encodeNodeKeyPEM(platform::crypto::ByteView seed,
                                               NodeKeyForm form = NodeKeyForm::Both);

// A new key from a fresh random seed, written to path (created with mode
// 0600; an existing file is never replaced: AlreadyExists). A file left half
// written by a failure is removed.
platform::Result<NodeSigningKey> writeNewNodeKeyFile(const std::string& path);

// The key named by RELAY_NODE_PRIVATE_KEY_FILE, or the reason there is none.
platform::Result<NodeSigningKey> loadNodeKeyFromEnv();

// The App's node key: read once (with one warning, without key material, when
// the variable is unset or the file is unusable) and kept in its traffic
// state. Null when there is none. Without an App or traffic state, the key of
// the process, also read once. Call it while the App is built so that the
// warning comes at start.
std::shared_ptr<const NodeSigningKey> nodeSigningKey(frame::App* app);

}  // namespace meshd::traffic
