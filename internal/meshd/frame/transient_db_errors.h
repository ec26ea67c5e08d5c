// Database failures that leave nothing behind and pass once other
// transactions end: the step may run again as it is.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace meshd::frame {

// SQLSTATE 40001 (serialization failure), 40P01 (deadlock victim), 55P03
// (lock not available), 57014 (statement cancelled) and 53200 (out of shared
// memory: the lock or predicate lock table is full until other transactions
// let theirs go).
bool transientSqlState(std::string_view state);
// The same for the SQLSTATE an error carries (its own or its cause's).
bool transientDatabaseError(const platform::Error& err);

}  // namespace meshd::frame
