/*
 * Pairs the override variable with the default host for BaseAddress to resolve.
 */
#include "groq/base_address.hpp"

namespace vl::groq {

std::string base_address() { return BaseAddress{"VANTIRO_GROQ_BASE_URL", "https://api.groq.com"}.get(); }

}  // namespace vl::groq
