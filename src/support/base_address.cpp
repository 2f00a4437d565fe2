#include "support/base_address.hpp"

#include <cstdlib>

namespace vl {

std::string BaseAddress::get() const {
  {
    std::lock_guard lock(mutex_);
    if (override_) return *override_;
  }
  const char* value = std::getenv(variable_.c_str());
  if (value && *value) return value;
  return fallback_;
}

void BaseAddress::set(std::optional<std::string> address) {
  std::lock_guard lock(mutex_);
  override_ = std::move(address);
}

}  // namespace vl
