#include "anthropic/base_address.hpp"

namespace vl::anthropic {

BaseAddress& base_address_setting() {
  static BaseAddress address("VANTIRO_ANTHROPIC_BASE_URL", "https://api.anthropic.com");
  return address;
}

std::string base_address() { return base_address_setting().get(); }

}  // namespace vl::anthropic
