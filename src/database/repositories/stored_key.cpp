#include "database/repositories/stored_key.hpp"

#include "support/log.hpp"
#include "support/secrets.hpp"

namespace vl::database {

std::optional<std::string> reveal_stored_key(std::string_view stored, std::string_view where) {
  auto clear = secrets::unprotect(stored);
  if (!clear) {
    log::warn("app_lib::database::repositories::setting", "Stored key in {} cannot be read: {}", where,
              clear.error_text());
    return std::nullopt;
  }
  return std::move(clear).value();
}

std::optional<std::string> reveal_stored_key(const std::optional<std::string>& stored, std::string_view where) {
  if (!stored) return std::nullopt;
  return reveal_stored_key(std::string_view(*stored), where);
}

}  // namespace vl::database
