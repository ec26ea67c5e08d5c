// A ledger certificate committed by a peer relay. It enters ledger_certificates,
// the chain certified apply extends, only when it is the chain's next link: at
// the tip's height + 1, naming the tip's certificate hash as its previous hash,
// with approving votes of at least the threshold of financial validators made
// as certified apply makes them, and signed by the financial validator that
// certified it. Anything else is kept apart as a shadow
// certificate that no money path reads. In either table the first certificate
// at a height stays; another one at that height is a conflict.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::rounds {

inline constexpr std::string_view kStoredAsCertificate = "certificate";
inline constexpr std::string_view kStoredAsShadow = "shadow";

struct ledgerCommitOutcome {
  bool persisted = false;
  std::string storedAs;  // kStoredAsCertificate or kStoredAsShadow; empty when not persisted
  std::string reason;  // why a shadow record: "not_next_height", "prev_hash_mismatch", "quorum_not_verified",
                       // "certifier_not_verified"
};

// The number of distinct financial validators whose approving vote in the
// certificate's "votes" is the vote certified apply makes for its round and
// batch hash.
int64_t certifiedVoteCount(const platform::json::Json& certificate,
                           const std::vector<std::string>& validators);

// Stores the certificate at its "ledger_height" (0 when missing or not an
// integer) in one transaction. Without a database nothing is written and
// persisted is false. The conflict error is "ledger certificate conflict at
// height N".
platform::Result<ledgerCommitOutcome> persistLedgerCertificate(frame::App& app, const platform::Context& ctx,
                                                               std::string_view certificateHash,
                                                               std::string_view peerID,
                                                               const platform::json::Json& payload);

}  // namespace meshd::rounds
