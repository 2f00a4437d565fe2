#pragma once
// A provider's base address: a compiled-in default, which an environment variable replaces when it
// is set and not empty (tests point it at a loopback fake). The variable is read at each call, so
// nothing is kept between calls. Safe from any thread.
#include <string>
#include <string_view>

namespace vl {

struct BaseAddress {
  std::string_view variable;
  std::string_view fallback;

  // The environment variable's value, else the default.
  std::string get() const;
};

}  // namespace vl
