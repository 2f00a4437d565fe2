#pragma once
// The ordered schema migrations the program carries (embedded from migrations/*.sql at build
// time) and the runner that brings a database up to date with them.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "database/migrations_table.hpp"
#include "support/result.hpp"

namespace vl::database {

class Connection;

struct SchemaMigration {
  std::int64_t version;          // YYYYMMDDhhmmss; the list is sorted by it, ascending
  std::string_view description;  // lower-case words
  std::string_view sql;          // one or more statements, executed in order
  std::array<std::uint8_t, 48> checksum;  // SHA-384 of `sql` exactly as carried
};

// The migrations of this build, ascending by version.
std::span<const SchemaMigration> embedded_migrations();

// Applies every pending migration of `migrations` (ascending) on `connection`, each in its own
// transaction together with its bookkeeping row. Refuses, before applying anything, a database
// that records a version missing from `migrations` or a migration left unfinished; refuses an
// applied migration whose checksum differs when the walk reaches it (earlier pending ones are
// applied by then). Errors carry kind kMigrate or the access layer's kind of the failing step.
Status run_migrations(Connection& connection, std::span<const SchemaMigration> migrations);

}  // namespace vl::database
