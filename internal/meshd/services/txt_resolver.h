// TXT look-ups of the agents' DNS proofs, behind an interface so that tests
// can answer them. A record of several character strings is one text, their
// concatenation.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace meshd::services {

class serviceRegistryTXTResolver {
 public:
  virtual ~serviceRegistryTXTResolver() = default;
  // The records of the name in answer order; an error for no such name, no
  // answer before the context's deadline, or a failed look-up.
  virtual platform::Result<std::vector<std::string>> lookupTXT(const platform::Context& ctx,
                                                               std::string_view name) = 0;
};

// The system resolver (res_nquery), bounded by the context's deadline.
std::unique_ptr<serviceRegistryTXTResolver> newSystemTXTResolver();
// Records from a file read at every look-up: one record per line,
// "<name> <text>", several character strings of one record separated by a
// tab. For tests (SERVICE_REGISTRY_TEST_TXT_FILE).
std::unique_ptr<serviceRegistryTXTResolver> newFileTXTResolver(std::string path);

}  // namespace meshd::services
