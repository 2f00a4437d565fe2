#pragma once
// The summary template last chosen (`settings`.`lastTemplateId`, row '1').
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.hpp"
#include "support/result.hpp"

namespace vl::database {

// None without a row or with NULL.
Result<std::optional<std::string>> get_last_template_id(const Pool& pool);

// Sets the column of row '1'; without that row nothing changes and the call succeeds.
Status save_last_template_id(const Pool& pool, std::string_view template_id);

}  // namespace vl::database
