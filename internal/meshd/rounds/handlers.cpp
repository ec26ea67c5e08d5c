// The registry rows of this area and the handler each one calls.
#include "meshd/rounds/rounds.h"

namespace meshd::rounds {

namespace {

using frame::RouteHandler;

// A handler that reads the payload.
template <auto F>
RouteHandler withPayload() {
  // F is a template argument, so the lambda captures nothing and calls the handler directly. The
  // RouteSpec is dropped, because these handlers have no use for it.
  return [](frame::App& app, http::ResponseWriter& w, http::Request& req, const Json& payload, Instant start,
            const frame::RouteSpec&) { F(app, w, req, payload, start); };
}

// A read that needs the request only.
template <auto F>
RouteHandler withRequest() {
  return [](frame::App& app, http::ResponseWriter& w, http::Request& req, const Json&, Instant start,
            const frame::RouteSpec&) { F(app, w, req, start); };
}

// For a handler that looks at neither the request nor the payload: it gets the app, the writer and
// the start time, so its answer cannot vary with what the caller sent.
template <auto F>
RouteHandler plain() {
  return [](frame::App& app, http::ResponseWriter& w, http::Request&, const Json&, Instant start,
            const frame::RouteSpec&) { F(app, w, start); };
}

// A route whose handler takes a fixed word (a status or an event name).
template <auto F>
RouteHandler withWord(std::string_view word) {
  // The capture copies the view, not the characters, so the word's text must live as long as the
  // table. The string literals passed below do; a temporary string would dangle.
  return [word](frame::App& app, http::ResponseWriter& w, http::Request& req, const Json& payload,
                Instant start, const frame::RouteSpec&) { F(app, w, req, payload, start, word); };
}

}  // namespace

// The adapter chosen for a path must fit the handler's parameters. F is called inside the lambda,
// so a wrong pairing fails to compile instead of failing on a request.
void registerHandlers(frame::HandlerTable& table) {
  table.set("/network/relay/ledger/intent", withPayload<handleRelayLedgerIntent>());
  table.set("/network/relay/ledger/propose", withPayload<handleRelayLedgerPropose>());
  table.set("/network/relay/ledger/vote", withPayload<handleRelayLedgerVote>());
  table.set("/network/relay/ledger/commit", withPayload<handleRelayLedgerCommit>());
  // The star stands for a height or a certificate hash. The handler cuts that part from the path
  // itself, using its own copy of the prefix, so the two must change together.
  table.set("/network/relay/ledger/certificate/*", withRequest<handleRelayLedgerCertificate>());
  table.set("/network/relay/ledger/mempool", withRequest<handleRelayLedgerMempool>());
  table.set("/network/relay/ledger/recovery", plain<handleRelayLedgerRecovery>());
  table.set("/peer/verify", withPayload<handlePeerVerify>());

  table.set("/network/relay/shards/status", withRequest<handleRelayShardsStatus>());
  table.set("/network/relay/budget/status", withRequest<handleRelayBudgetStatus>());
  table.set("/network/relay/ledger/batches", plain<handleRelayLedgerBatches>());
  table.set("/network/relay/ledger/certificates", plain<handleRelayLedgerCertificates>());
  table.set("/network/relay/committee/intent", withPayload<handleRelayCommitteeIntent>());
  // Proposing and committing a batch share one handler, and the word is what tells it which route
  // was called. The batch vote has a handler of its own.
  table.set("/network/relay/committee/propose-batch", withWord<handleRelayCommitteeBatch>("proposed"));
  table.set("/network/relay/committee/commit-batch", withWord<handleRelayCommitteeBatch>("committed_shadow"));
  table.set("/network/relay/committee/vote-batch", withPayload<handleRelayCommitteeVote>());
  // The three lease steps also go through one handler and differ only in this word.
  table.set("/network/relay/budget/lease-request", withWord<handleRelayBudgetPeerEvent>("lease_request"));
  table.set("/network/relay/budget/lease-vote", withWord<handleRelayBudgetPeerEvent>("lease_vote"));
  table.set("/network/relay/budget/lease-commit", withWord<handleRelayBudgetPeerEvent>("lease_commit"));

  table.set("/network/relay/data-availability/status", withRequest<handleRelayDataAvailabilityStatus>());
  table.set("/network/relay/data-availability/vote", withPayload<handleRelayDataAvailabilityVote>());
  table.set("/network/relay/data-availability/certificate",
            withPayload<handleRelayDataAvailabilityCertificate>());

  table.set("/network/relay/update/status", plain<handleRelayUpdateStatus>());
  table.set("/network/relay/update/announce", withWord<handleRelayUpdateEvent>("announce"));
  table.set("/network/relay/update/ack", withWord<handleRelayUpdateEvent>("ack"));
  table.set("/network/relay/update/result", withWord<handleRelayUpdateEvent>("result"));
}

}  // namespace meshd::rounds
