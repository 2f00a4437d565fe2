/*
 * Reads and sets `lastTemplateId` in settings row '1'.
 */
#include "database/repositories/template_preference.hpp"

#include "database/repositories/single_value.hpp"

namespace vl::database {

Result<std::optional<std::string>> get_last_template_id(const Pool& pool) {
  return read_optional_text(pool, "SELECT lastTemplateId FROM settings WHERE id = '1' LIMIT 1", "lastTemplateId");
}

Status save_last_template_id(const Pool& pool, std::string_view template_id) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto update = (*connection)->prepare("UPDATE settings SET lastTemplateId = $1 WHERE id = '1'");
  if (!update) return update.error();
  update->bind(1, template_id);
  // Only an execution error is passed on; the count of changed rows is dropped, so an UPDATE that
  // matched nothing also ends in ok().
  if (auto r = update->execute(); !r) return r.error();
  return ok();
}

}  // namespace vl::database
