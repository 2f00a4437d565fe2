#pragma once
// The provider's API host (https), or VANTIRO_GROQ_BASE_URL when set (tests point it at a fake).
#include <string>

#include "support/base_address.hpp"

namespace vl::groq {

std::string base_address();

}  // namespace vl::groq
