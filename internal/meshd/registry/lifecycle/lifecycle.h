// What other areas may call of the registry's node life cycle
// (meshd_registry_lifecycle, over the records and store of registry.h):
//
//   registryMutationMode, registryReadMeta, registryListUnavailablePayload,
//   registryMutationGuard, appendNetworkRegistryEntry, the error answers mutation.h
//   registryJoinFeeUnits, settleRegistryJoinFee, writeRegistryJoinFeeError join_fee.h
//   forwardRegistryMutationIfRequired                                      forward.h
//   networkRegistryStore, nodeRecordFromPayload, serviceRecordFromPayload,
//   resumeExistingNodeJoin, handleNetworkNodeJoin                          node_join.h
//   verifyRegistryHTTPChallenge, verifyRegistryChallengeSignature,
//   markRegistryChallengeVerified, the challenge verify routes             challenge_verify.h
//   projectNetworkRegistrySystemEntryTx and the three entry projections    projection.h
//   projectActiveRelayMembership                                           relay_node_list.h
//   readNodeChallengeProof, handleNodeChallenge                            challenge_proof.h
//   transitionNetworkNodeStatus, removeOfflineNetworkNode, activateSyncingNode,
//   probeNodeReadiness, drainReplicationReady, verifyNodeStatusSignature,
//   decorateNodeOperationalStatus, effectiveHeartbeatStatus,
//   nodeHeartbeatMaxAgeSeconds, networkRegistrySnapshot                    node_lifecycle.h
//   handleNetworkServiceJoin                                               service_join.h
//   handleNetworkNodeStatus, acceptNodeStatusReportTime                    node_status.h
//   fetchRegistryTarget (the fetch rule for addresses records name)        target_fetch.h
#pragma once

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/registry/lifecycle/challenge_proof.h"
#include "meshd/registry/lifecycle/challenge_verify.h"
#include "meshd/registry/lifecycle/forward.h"
#include "meshd/registry/lifecycle/join_fee.h"
#include "meshd/registry/lifecycle/mutation.h"
#include "meshd/registry/lifecycle/node_join.h"
#include "meshd/registry/lifecycle/node_lifecycle.h"
#include "meshd/registry/lifecycle/node_status.h"
#include "meshd/registry/lifecycle/projection.h"
#include "meshd/registry/registry.h"
#include "meshd/registry/lifecycle/relay_node_list.h"
#include "meshd/registry/lifecycle/service_join.h"

namespace meshd::registry {

// Binds the join, status and challenge-verify routes to their rows.
void registerHandlers(frame::HandlerTable& table);
// Makes the system chain project received registry entries into network_nodes.
void installRegistryProjection(frame::App& app);

}  // namespace meshd::registry
