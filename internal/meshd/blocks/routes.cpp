/*
 * Connects the block paths to their handlers, each action having a single and a batch path. The
 * table calls every handler with the same argument list, request and route spec included, and
 * small adapters drop what the block handlers do not take. Bind, commit and validate receive the
 * App; init works without it.
 */
#include "meshd/blocks/block_bind.h"
#include "meshd/blocks/block_commit.h"
#include "meshd/blocks/block_init.h"
#include "meshd/blocks/block_validate.h"
#include "meshd/blocks/blocks.h"

namespace meshd::blocks {

namespace {

using Handler = void (*)(frame::App&, platform::http::ResponseWriter&, const Json&, frame::Instant);

// Captures only a plain function pointer, so the returned handler owns no state and may be kept as
// long as the table needs it.
frame::RouteHandler route(Handler h) {
  return
      [h](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request&, const Json& payload,
          frame::Instant start, const frame::RouteSpec&) { h(app, w, payload, start); };
}

}  // namespace

void registerHandlers(frame::HandlerTable& table) {
  table.set("/block/init",
            [](frame::App&, platform::http::ResponseWriter& w, platform::http::Request&, const Json& payload,
               frame::Instant start, const frame::RouteSpec&) { handleBlockInit(w, payload, start); });
  table.set("/batch/block/init",
            [](frame::App&, platform::http::ResponseWriter& w, platform::http::Request&, const Json& payload,
               frame::Instant start, const frame::RouteSpec&) { handleBatchBlockInit(w, payload, start); });
  table.set("/block/bind", route(handleBlockBind));
  table.set("/batch/block/bind", route(handleBatchBlockBind));
  table.set("/block/commit", route(handleBlockCommit));
  table.set("/batch/block/commit", route(handleBatchBlockCommit));
  table.set("/block/validate", route(handleBlockValidate));
  table.set("/batch/block/validate", route(handleBatchBlockValidate));
}

}  // namespace meshd::blocks
