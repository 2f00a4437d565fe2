#include "groq/base_address.hpp"

namespace vl::groq {

BaseAddress& base_address_setting() {
  static BaseAddress address("VANTIRO_GROQ_BASE_URL", "https://api.groq.com");
  return address;
}

std::string base_address() { return base_address_setting().get(); }

}  // namespace vl::groq
