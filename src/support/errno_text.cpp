/*
 * Turns an errno value into text through the standard generic category.
 */
#include "support/errno_text.hpp"

#include <system_error>

namespace vl {

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace vl
