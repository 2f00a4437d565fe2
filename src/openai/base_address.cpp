#include "openai/base_address.hpp"

namespace vl::openai {

BaseAddress& base_address_setting() {
  static BaseAddress address("VANTIRO_OPENAI_BASE_URL", "https://api.openai.com");
  return address;
}

std::string base_address() { return base_address_setting().get(); }

}  // namespace vl::openai
