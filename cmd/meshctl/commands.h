#pragma once

namespace meshctl {

// Each command gets the arguments from its own name on.
int runDB(int argc, char** argv);
int runDevnet(int argc, char** argv);
int runFaucetWallet(int argc, char** argv);

}  // namespace meshctl
