// Writes a PEM PKCS#8 ML-DSA-65 private key file of a 32-byte seed, as the
// node's key files are kept: mldsa_keyfile PATH SEED_HEX [seed|expanded|both].
// Prints the public key as unpadded base64url.
#include <cstdio>
#include <fstream>
#include <string>

#include "meshd/frame/encoding.h"
#include "meshd/traffic/outbound/node_key.h"
#include "platform/crypto/digest.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: mldsa_keyfile PATH SEED_HEX [seed|expanded|both]\n", stderr);
    return 2;
  }
  auto seed = platform::crypto::hexDecode(argv[2]);
  if (!seed || seed->size() != 32) {
    std::fputs("mldsa_keyfile: the seed must be 64 hex digits\n", stderr);
    return 2;
  }
  std::string form = argc > 3 ? argv[3] : "both";
  auto f = form == "seed"       ? meshd::traffic::NodeKeyForm::Seed
           : form == "expanded" ? meshd::traffic::NodeKeyForm::Expanded
                                : meshd::traffic::NodeKeyForm::Both;
  auto pem = meshd::traffic::encodeNodeKeyPEM(*seed, f);
  auto key = meshd::traffic::nodeKeyFromSeed(*seed);
  if (!pem || !key) {
    std::fputs("mldsa_keyfile: could not make the key\n", stderr);
    return 1;
  }
  std::ofstream out(argv[1], std::ios::trunc);
  out << *pem;
  out.close();
  if (!out) {
    std::fprintf(stderr, "mldsa_keyfile: could not write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s\n", meshd::frame::encodeBase64URLRaw(key->publicKey).c_str());
  return 0;
}
