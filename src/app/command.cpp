/*
 * Builds the error CommandContext::state() returns when try_state finds nothing.
 */
#include "app/command.hpp"

namespace vl::app {

Error CommandContext::state_refusal(std::string_view parameter) const {
  return Error(fmt::format("The state `{}` of command `{}` is not registered yet", parameter, command_));
}

}  // namespace vl::app
