// Everything warden signs goes through protocolSigner; the one
// implementation runs the outside openssl command over a key file, so warden
// itself never holds private key material.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace warden {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMLDSA65PublicKeySize = 1952;
inline constexpr std::size_t kMLDSA65SignatureSize = 3309;
inline constexpr std::size_t kProtocolMessageSize = 32;

class protocolSigner {
 public:
  virtual ~protocolSigner() = default;
  // The raw 1,952-byte ML-DSA-65 public key.
  virtual platform::Result<Bytes> PublicKey(const platform::Context& ctx) const = 0;
  // The raw 3,309-byte signature of a 32-byte hash.
  virtual platform::Result<Bytes> Sign(const platform::Context& ctx, const Bytes& message) const = 0;
};

class opensslMLDSASigner final : public protocolSigner {
 public:
  opensslMLDSASigner(std::string privateKeyFile, std::chrono::nanoseconds commandTimeout)
      : privateKeyFile_(std::move(privateKeyFile)), commandTimeout_(commandTimeout) {}
  platform::Result<Bytes> PublicKey(const platform::Context& ctx) const override;
  platform::Result<Bytes> Sign(const platform::Context& ctx, const Bytes& message) const override;

 private:
  platform::Result<std::string> run(const platform::Context& ctx, const std::vector<std::string>& args) const;

  std::string privateKeyFile_;
  std::chrono::nanoseconds commandTimeout_;
};

inline constexpr std::chrono::seconds kSignerCommandTimeout{10};

// The 1,952 key bytes of a DER SubjectPublicKeyInfo of ML-DSA-65.
platform::Result<Bytes> subjectPublicKeyInfo(const std::string& der);

// The 32 bytes of a 64-digit hex hash.
platform::Result<Bytes> protocolMessageFromHash(const std::string& hexHash);

}  // namespace warden
