/*
 * Runs a fixed one-column query on a pooled connection and flattens its nested answer, so that no
 * row and a NULL column both come back as none while database errors stay errors.
 */
#include "database/repositories/single_value.hpp"

namespace vl::database {

Result<std::optional<std::string>> read_optional_text(const Pool& pool, const char* sql, const char* column) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(sql);
  if (!select) return select.error();
  auto row = select->fetch_optional<std::optional<std::string>>(
      [&](const Row& r) { return r.get<std::optional<std::string>>(column); });
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::move(**row);
}

}  // namespace vl::database
