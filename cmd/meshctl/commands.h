#pragma once

#include <string>
#include <vector>

namespace meshctl {

// Each command gets the arguments from its own name on.
int runDB(int argc, char** argv);
int runDevnet(int argc, char** argv);
int runFaucetWallet(int argc, char** argv);
int runInstallAuth(int argc, char** argv);
int runSetup(int argc, char** argv);
int runUpdate(int argc, char** argv);

// The commands of the operator's table get the arguments after their own name.
using CommandArgs = std::vector<std::string>;
int runHealth(const CommandArgs& args);
int runVersion(const CommandArgs& args);
int runDoctor(const CommandArgs& args);
int runPackage(const CommandArgs& args);
int runOpenAPI(const CommandArgs& args);
int runSync(const CommandArgs& args);
int runAdmin(const CommandArgs& args);
int runLedger(const CommandArgs& args);
int runShards(const CommandArgs& args);
int runCommittee(const CommandArgs& args);
int runBudget(const CommandArgs& args);
int runDataAvailability(const CommandArgs& args);
int runNetwork(const CommandArgs& args);
int runOperation(const CommandArgs& args);
int runWallet(const CommandArgs& args);
int runSettlement(const CommandArgs& args);
int runZK(const CommandArgs& args);
int runGovernance(const CommandArgs& args);
int runDeploy(const CommandArgs& args);

}  // namespace meshctl
