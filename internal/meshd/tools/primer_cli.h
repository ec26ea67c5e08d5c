// primer: the seed command (validate only, dry run, import of the first two
// system-chain entries) and the dispatch to build-genesis and legacy-snapshot.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "meshd/chain/store.h"
#include "meshd/tools/primer_seed.h"
#include "platform/context.h"

namespace meshd::tools {

// One result per appended entry, in order; the first failing append ends it.
platform::Result<Json> AppendPrimerEntries(const platform::Context& ctx,
                                           chain::SystemChainEntryAppendStore& store,
                                           const std::vector<chain::SystemChainEntry>& entries);

Json primerReport(bool dryRun, const std::vector<chain::SystemChainEntry>& entries,
                  const std::string& settingsHash, const Json& writeResults);

int RunPrimerCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

int runSystemChainLegacySnapshotCLI(const std::vector<std::string>& args, std::ostream& out,
                                    std::ostream& err);

}  // namespace meshd::tools
