#pragma once

namespace meshctl {

// Each command gets the arguments from its own name on.
int runDB(int argc, char** argv);
int runDevnet(int argc, char** argv);
int runFaucetWallet(int argc, char** argv);
int runInstallAuth(int argc, char** argv);
int runSetup(int argc, char** argv);
int runUpdate(int argc, char** argv);

}  // namespace meshctl
