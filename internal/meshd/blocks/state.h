// The blocks area's part of the App.
#pragma once

#include "meshd/blocks/pubkey_cache.h"

namespace meshd::blocks {

struct State {
  blockPubKeyCache pubKeys;
};

}  // namespace meshd::blocks
