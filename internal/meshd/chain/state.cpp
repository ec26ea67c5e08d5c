/*
 * Builds the chain's state and its PostgreSQL stores over the App's hot pool; the state's own
 * store gets no signer here.
 */
#include "meshd/chain/state.h"

namespace meshd::chain {

frame::AreaState<State> newState(frame::App& app) {
  frame::AreaState<State> st(new State(), [](State* s) { delete s; });
  if (app.cfg.SystemChain.Source == "db" && app.hotPool()) {
    st->systemChainStore = std::make_unique<SQLSystemChainEntryStore>(*app.hotPool());
  }
  return st;
}

std::unique_ptr<SQLSystemChainEntryStore> newSignedSystemChainStore(frame::App& app) {
  if (!app.hotPool()) return nullptr;
  auto store = std::make_unique<SQLSystemChainEntryStore>(*app.hotPool());
  // Copies the signer as it stands now: one set on the state later does not reach this store.
  if (app.chain) store->setEntryWriterSigner(app.chain->writerSigner);
  return store;
}

}  // namespace meshd::chain
