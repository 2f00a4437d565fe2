#pragma once
// Connects the built-in model runtime: the summary tasks generate through its runner, saving new
// model settings retires the runner, and the exit stops it.
#include <memory>

namespace vl::summary {
class BuiltinRuntime;
}

namespace vl::app {

struct Assembly;

// Builds the runtime into `assembly.builtin_runtime` and makes its connections.
void connect_builtin_runtime(Assembly& assembly);

}  // namespace vl::app
