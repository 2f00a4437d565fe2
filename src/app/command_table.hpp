#pragma once
// The fixed table of the application's command names and the bodies bound to them. The names are
// compiled in; a body is bound only once its subsystem exists, and a name without a body answers
// as an unknown command.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "command/command.hpp"
#include "support/result.hpp"

namespace vl::app {

inline constexpr std::size_t kCommandCount = 282;
inline constexpr std::size_t kMinCommandLength = 12;
inline constexpr std::size_t kMaxCommandLength = 43;

// Every command name, grouped by the subsystem that owns it.
std::span<const CommandName> command_names();

// Position of `name` in command_names() by exact, case-sensitive byte equality, or nothing. A name
// outside 12..43 bytes is refused without comparing; otherwise only names of the same length are
// compared. Allocates nothing.
std::optional<std::size_t> find_command(std::string_view name);

// Bind every body before the dispatcher serves calls; lookups are then safe from any thread.
class CommandTable {
 public:
  // Fails for a name that is not in the fixed table, an empty body or a name bound already.
  Status bind(std::string_view name, CommandFn fn);

  struct Entry {
    const CommandName* name;
    const CommandFn* fn;
  };
  // The bound command of that name; nothing when the name is unknown or has no body yet.
  std::optional<Entry> find(std::string_view name) const;

  std::size_t bound_count() const;

 private:
  std::array<CommandFn, kCommandCount> bodies_;
};

}  // namespace vl::app
