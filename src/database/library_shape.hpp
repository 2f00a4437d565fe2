#pragma once
// The tables and columns of a new library, worked out at build time by applying migrations/*.sql
// to an empty database (tools/library_shape).
#include <span>
#include <string_view>

namespace vl::database {

struct TableColumn {
  std::string_view table;
  std::string_view column;
};

// Every table's columns after the first migration alone, sorted by table, then column.
std::span<const TableColumn> first_schema_columns();

// Every table's columns after all migrations of this build, sorted by table, then column.
std::span<const TableColumn> new_library_columns();

}  // namespace vl::database
