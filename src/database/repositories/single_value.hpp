#pragma once
#include <optional>
#include <string>

#include "database/pool.hpp"
#include "support/result.hpp"

namespace vl::database {

// The text column `column` of the first row of `sql` (a fixed statement without parameters):
// none without a row or for NULL.
Result<std::optional<std::string>> read_optional_text(const Pool& pool, const char* sql, const char* column);

}  // namespace vl::database
