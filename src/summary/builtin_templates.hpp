#pragma once
// The summary templates compiled into the program (from the repository's templates folder).
#include <span>
#include <string_view>

namespace vl::summary {

struct BuiltinTemplate {
  std::string_view id;
  std::string_view json;
};

// Sorted by id.
std::span<const BuiltinTemplate> builtin_templates();

}  // namespace vl::summary
