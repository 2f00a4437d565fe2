/*
 * Builds a BaseAddress on each call, with Anthropic's public API as default.
 */
#include "anthropic/base_address.hpp"

namespace vl::anthropic {

std::string base_address() { return BaseAddress{"VANTIRO_ANTHROPIC_BASE_URL", "https://api.anthropic.com"}.get(); }

}  // namespace vl::anthropic
