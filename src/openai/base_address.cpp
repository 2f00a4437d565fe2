/*
 * Builds a BaseAddress on each call and returns what its get() yields.
 */
#include "openai/base_address.hpp"

namespace vl::openai {

std::string base_address() { return BaseAddress{"VANTIRO_OPENAI_BASE_URL", "https://api.openai.com"}.get(); }

}  // namespace vl::openai
