// meshd: the relay node server. Without arguments it serves; the few words it
// takes besides are for setting a node up.
#include <cstdio>
#include <string>
#include <string_view>

#include "meshd/frame/encoding.h"
#include "meshd/traffic/outbound/node_key.h"
#include "run.h"

namespace {

constexpr const char* kUsage =
    "usage: meshd                  serve: configuration from the environment and ./.env\n"
    "                              (MESHD_LISTEN, DB_*, RELAY_*; see the README)\n"
    "       meshd node-key FILE    write a new node signing key (ML-DSA-65, random seed) to FILE,\n"
    "                              mode 0600, and print its public key (base64url); an existing\n"
    "                              FILE is never replaced\n"
    "       meshd --help           this text\n";

// Only the public half of the key goes to stdout, so a script can capture that one line; a failure
// goes to stderr and gives status 1.
int nodeKey(const std::string& path) {
  auto key = meshd::traffic::writeNewNodeKeyFile(path);
  if (!key) {
    std::fprintf(stderr, "meshd node-key: %s\n", key.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", meshd::frame::encodeBase64URLRaw(key->publicKey).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // runMeshd handles its own failures by ending the process, so a value comes back here only after
  // a graceful stop.
  if (argc < 2) return meshd::cmd::runMeshd();
  const std::string_view word = argv[1];
  if (word == "--help" || word == "-h" || word == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The count must match exactly: node-key without FILE, or with a further word, falls through to
  // the usage text and status 2.
  if (word == "node-key" && argc == 3) return nodeKey(argv[2]);
  std::fputs(kUsage, stderr);
  return 2;
}
