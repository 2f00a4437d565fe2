#pragma once
// The provider's API host (https), or VANTIRO_OPENAI_BASE_URL when set (tests point it at a fake).
#include <string>

#include "support/base_address.hpp"

namespace vl::openai {

std::string base_address();

}  // namespace vl::openai
