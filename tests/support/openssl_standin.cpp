// Stands in for an openssl with ML-DSA-65 on hosts whose openssl lacks it:
// exactly the two invocations warden makes, over PEM PKCS#8 ML-DSA-65 key
// files, through lattix's library. OPENSSL_STANDIN_FAULT makes it fail the
// way an openssl without ML-DSA does ("unsupported"), print a public key of
// another shape ("garbage"), a short signature ("short"), or hang ("hang").
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/traffic/outbound/node_key.h"

namespace {

// Answers two fixed command lines, one printing a key file's public key as DER and one signing a
// file's bytes. main matches the arguments, loads the key, then sends raw bytes to stdout through
// writeAll; failures return through failWith, with two lines on stderr and exit status 1. The
// order of the fault checks matters: "hang" and "unsupported" act before the key file is read,
// "garbage" and "short" only once it has loaded.
int failWith(const std::string& first, const std::string& second) {
  std::fprintf(stderr, "%s\n%s\n", first.c_str(), second.c_str());
  return 1;
}

// SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.3.18 }, BIT STRING { 0, key } }.
std::string spkiDER(const std::vector<std::uint8_t>& key) {
  // The leading zero byte is the BIT STRING's count of unused bits; a key is whole bytes.
  std::string bits(1, '\0');
  bits.append(key.begin(), key.end());
  auto tlv = [](unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    std::size_t n = content.size();
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
    } else {
      // Long form: 0x82 says two length bytes follow, high byte first. A 1952-byte key makes 1953
      // bytes of bits, 0x07a1, written 82 07 a1. Two bytes reach 65535.
      out.push_back(static_cast<char>(0x82));
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xff));
    }
    return out + content;
  };
  const std::string oid("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x03\x12", 11);
  return tlv(0x30, tlv(0x30, oid) + tlv(0x03, bits));
}

// DER and signatures may contain zero bytes, so the length is passed rather than found from a
// terminator.
void writeAll(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* faultEnv = std::getenv("OPENSSL_STANDIN_FAULT");
  const std::string fault = faultEnv ? faultEnv : "";
  // The program name is already dropped from args, so the key path is args[2] here and args[4]
  // when signing, with the message file in args[6].
  const bool pubout = args.size() == 6 && args[0] == "pkey" && args[1] == "-in" && args[3] == "-pubout" &&
                      args[4] == "-outform" && args[5] == "DER";
  const bool sign = args.size() == 7 && args[0] == "pkeyutl" && args[1] == "-sign" && args[2] == "-rawin" &&
                    args[3] == "-inkey" && args[5] == "-in";
  if (!pubout && !sign) return failWith("openssl stand-in: unsupported invocation", "see DESIGN.md");
  if (fault == "hang") {
    // Tells a waiting test that the caller is now inside its openssl run.
    if (const char* mark = std::getenv("OPENSSL_STANDIN_HANG_MARK")) std::ofstream(mark) << "hung\n";
    // After the minute the run goes on and answers normally, so a caller must give up sooner to
    // see a hang.
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  if (fault == "unsupported")
    return failWith("Could not read key from " + args[pubout ? 2 : 4],
                    "40E7C1D7F77F0000:error:03000072:digital envelope routines:decoder_on_last:"
                    "unsupported:../crypto/encode_decode/decoder_lib.c:101:");

  const std::string keyPath = args[pubout ? 2 : 4];
  auto key = meshd::traffic::loadNodeKeyFile(keyPath);
  if (!key)
    return failWith("Could not open file or uri for loading private key from " + keyPath,
                    "40E7C1D7F77F0000:error:16000069:STORE routines:ossl_store_get0_loader_int:"
                    "unregistered scheme: " +
                        key.error().message());

  if (pubout) {
    if (fault == "garbage") {
      writeAll("not a key");
      return 0;
    }
    // Only this branch needs the public key; signing uses secretKey alone.
    if (key->publicKey.empty()) return failWith("openssl stand-in: the key file holds no seed", keyPath);
    writeAll(spkiDER(key->publicKey));
    return 0;
  }

  std::ifstream in(args[6], std::ios::binary);
  if (!in)
    return failWith("Can't open signature input " + args[6] + " for reading", "No such file or directory");
  std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  std::size_t len = sig.size();
  if (qor_pq_mldsa65_sign_deterministic(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                                        key->secretKey.data(), sig.data(), &len) != 0)
    return failWith("Error signing data", "openssl stand-in: signing failed");
  // "short" keeps the first 100 bytes of a real signature and still exits 0, so only the length
  // shows the fault.
  sig.resize(fault == "short" ? 100 : len);
  writeAll(std::string(sig.begin(), sig.end()));
  return 0;
}
