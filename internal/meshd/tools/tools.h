// What the entry points of the maintenance tools call.
//
//   PrimerFile, PrimerValidationResult, LoadPrimerFile, BuildPrimerEntries   primer_seed.h
//   ValidatePrimerFile and its rules                                         primer_validation.h
//   GenesisSigningMaterialForSeed, VerifyGenesisSignatures                   primer_signatures.h
//   GenesisSigner (quillkey), signGenesisFromBundle                          primer_genesis_signer.h
//   BuildProductionGenesisFromBundle, runSystemChainBuildGenesisCLI          primer_build_genesis.h
//   RunPrimerCLI, runSystemChainLegacySnapshotCLI                            primer_cli.h
#pragma once

#include "meshd/tools/primer_build_genesis.h"
#include "meshd/tools/primer_cli.h"
#include "meshd/tools/primer_genesis_signer.h"
#include "meshd/tools/primer_seed.h"
#include "meshd/tools/primer_signatures.h"
#include "meshd/tools/primer_validation.h"
