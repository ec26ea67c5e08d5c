// The in-place check of peer certified transfers serves both pull paths; it
// lives with the ledger, whose apply checks it again once a transfer is claimed.
#pragma once

#include "meshd/ledger/certified_in_place.h"

namespace meshd::replication {

using ledger::certifiedInPlaceDigest;
using ledger::certifiedTransfersInPlace;
using ledger::jsonbDocumentText;

}  // namespace meshd::replication
