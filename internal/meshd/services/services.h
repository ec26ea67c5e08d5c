// What other areas may call of the service registry.
//
// The area is two libraries. The low one (meshd_services) is what other
// areas call: the signing strings, ids and event hash (signing.h), the field
// rules (field_rules.h), the records and look-ups (records.h), the event
// writer (events.h), the replay guard (replay_guard.h), the signature checks
// (signature_checks.h) and the resolve cache (resolve_cache.h). The high one
// (meshd_services_routes, routes/) calls them: the routes (routes/routes.h),
// challenges and verification, and the background verifier
// (routes/verifier_worker.h), which node/ wires.
#pragma once

#include "meshd/services/agent_admission.h"
#include "meshd/services/events.h"
#include "meshd/services/field_rules.h"
#include "meshd/services/mutation_error.h"
#include "meshd/services/records.h"
#include "meshd/services/replay_guard.h"
#include "meshd/services/resolve_cache.h"
#include "meshd/services/signature_checks.h"
#include "meshd/services/signed_changes.h"
#include "meshd/services/signing.h"
#include "meshd/services/state.h"
