/*
 * Picks an address from the environment, else a default.
 */
#include "support/base_address.hpp"

#include <cstdlib>

namespace vl {

std::string BaseAddress::get() const {
  // getenv needs a null-terminated name, which a string_view does not promise.
  const std::string name(variable);
  const char* value = std::getenv(name.c_str());
  if (value && *value) return value;
  return std::string(fallback);
}

}  // namespace vl
