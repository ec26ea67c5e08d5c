/*
 * Compares an error's SQLSTATE with a fixed list of whole codes; an empty state is not transient.
 */
#include "meshd/frame/transient_db_errors.h"

namespace meshd::frame {

bool transientSqlState(std::string_view state) {
  return state == "40001" || state == "40P01" || state == "55P03" || state == "57014" || state == "53200";
}

bool transientDatabaseError(const platform::Error& err) {
  return transientSqlState(err.sqlstate());
}

}  // namespace meshd::frame
