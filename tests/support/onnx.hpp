#pragma once
// The build's copy of ONNX Runtime, loaded into a runtime of the test's own.
#include <gtest/gtest.h>

#include <memory>

#include "support/onnx_runtime.hpp"
#include "support/test_env.hpp"

namespace vl::test {

// A runtime loaded from the build's copy of the library; a failed load fails the test.
inline std::shared_ptr<OnnxRuntime> onnx_runtime() {
  auto runtime = std::make_shared<OnnxRuntime>();
  auto api = runtime->load(binary_dir() / "bin" / kOnnxRuntimeLibrary);
  EXPECT_TRUE(api.ok()) << api.error_text();
  return runtime;
}

}  // namespace vl::test
