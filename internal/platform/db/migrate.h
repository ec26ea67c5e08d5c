// The schema migration runner: baseline schema for a database never migrated, then every migration
// file not yet recorded in the table migrations, in name order, under a cluster-wide advisory lock.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::db {

struct MigrationOptions {
  std::string conn_string;
  std::string schema_path;
  std::string migrations_dir;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // covers all but the final unlock
  bool allow_destructive = false;                               // run files marked or found destructive
  bool skip_destructive = false;  // record files marked destructive without running them
  std::ostream* out = nullptr;    // progress lines; none when null
  std::ostream* err = nullptr;    // the ownership-conflict line; none when null
};

// Nothing, or the first error (earlier files stay applied and recorded). Each file
// (but a CONCURRENTLY one, which cannot run in a transaction) commits with its
// record in one transaction; an "already exists" failure is passed over only
// for a statement written to be run again.
Status runMigrations(const MigrationOptions& options);

enum class MigrationSafety { Ordinary, MarkedDestructive, UnmarkedDestructive };

// The allow-destructive-auto marker wins over the destructive marker, which wins over found SQL.
MigrationSafety classifyMigrationSafety(std::string_view sql);
// "delete from ", "truncate table ", "drop table ", "drop database " or "drop column ", any case.
bool containsDestructiveSQL(std::string_view sql);
// Cut at each ";" outside quoted texts and identifiers, comments and dollar-quoted
// bodies; trimmed; pieces with nothing but blanks and comments dropped.
std::vector<std::string> splitSimpleSQLStatements(std::string_view sql);
// CREATE ... IF NOT EXISTS, CREATE OR REPLACE and their like: a statement meant
// to be run again, whose "already exists" failure may be passed over.
bool statementWrittenIdempotent(std::string_view stmt);
// CREATE INDEX CONCURRENTLY or DROP INDEX CONCURRENTLY: cannot run inside a transaction block.
bool migrationNeedsStatementByStatement(std::string_view sql);
// The file's objects are already there: duplicate column, object or table, or such a message.
bool safeAlreadyApplied(const Error& err);

}  // namespace platform::db
