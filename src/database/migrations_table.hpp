#pragma once
// The table that records applied migrations; without dependencies, so that the build-time
// shape generator creates it exactly as the runner does.
#include <string_view>

namespace vl::database {

// Name of the table that records applied migrations.
inline constexpr std::string_view kMigrationsTable = "_schema_migrations";

// Its definition, run before any migration.
inline constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS _schema_migrations ("
    "version BIGINT PRIMARY KEY, "
    "description TEXT NOT NULL, "
    "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "success BOOLEAN NOT NULL, "
    "checksum BLOB NOT NULL, "
    "execution_time BIGINT NOT NULL)";

}  // namespace vl::database
