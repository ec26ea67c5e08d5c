// Genesis signing by the network's genesis signers through quillkey, the
// outside wallet signer, which holds their encrypted keys; primer only passes
// the key file and passphrase file paths on and never reads them.
#pragma once

#include <cstdint>
#include <string>

#include "meshd/tools/primer_seed.h"
#include "platform/error.h"

namespace meshd::tools {

// One signature request for one genesis signer.
struct GenesisSignRequest {
  std::string KeyFile;
  std::string PassphraseFile;
  std::string MessageHex;
  int64_t RoleIndex = 0;
  std::string WalletID;
};

// What primer needs of the outside signer: the signature hex, or an error
// whose text is one of the signer codes.
class GenesisSigner {
 public:
  virtual ~GenesisSigner() = default;
  virtual platform::Result<std::string> sign(const GenesisSignRequest& request) = 0;
};

// quillkey run as a child process (a name without "/" is looked up in PATH).
class QuillkeyGenesisSigner final : public GenesisSigner {
 public:
  explicit QuillkeyGenesisSigner(std::string program) : program_(std::move(program)) {}
  platform::Result<std::string> sign(const GenesisSignRequest& request) override;

 private:
  std::string program_;
};

struct GenesisSigningOptions {
  std::string KeyBundle;
  std::string SignerProgram;
  std::string VerifierPath;
  std::string PassphraseFile;  // empty: B/private/.bundle-passphrase
  int64_t SignerCount = 5;
};

std::string genesisSignerQORPath(const std::string& keyBundle, int64_t roleIndex);

platform::Result<std::string> runGenesisSignerCLI(const std::string& program,
                                                  const GenesisSignRequest& request);

// Signs the seed in place; an error text begins with its code. The signer is
// the given one, or quillkey from the options when null.
platform::Status signGenesisFromBundle(PrimerFile& seed, const std::string& manifestPath,
                                       const GenesisSigningOptions& options, GenesisSigner* signer = nullptr);

}  // namespace meshd::tools
