#include "support/onnx_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/test_env.hpp"

namespace vl {
namespace {

std::filesystem::path bundled_library() { return test::binary_dir() / "bin" / kOnnxRuntimeLibrary; }

TEST(OnnxRuntimeLoader, fails_cleanly_on_bad_files_then_loads_once) {
  if (onnx_api() != nullptr) GTEST_SKIP() << "needs a process in which the runtime is not loaded yet";
  test::TempDir dir;
  std::ofstream(dir / "libonnxruntime.so") << "not a library";
  const std::filesystem::path bad[] = {
      dir / "missing" / "libonnxruntime.so",                      // file not there
      dir / "libonnxruntime.so",                                  // not a shared object
      test::third_party() / "ggml-stack" / "lib" / "libggml-base.so",  // a library, but not this one
  };
  for (const auto& path : bad) {
    auto api = load_onnx_runtime(path);
    ASSERT_FALSE(api.ok()) << path;
    EXPECT_NE(api.error_text().find(path.string()), std::string::npos) << api.error_text();
    EXPECT_EQ(onnx_api(), nullptr) << "a failed load left something behind";
  }
  EXPECT_FALSE(ort::environment().ok());

  auto api = load_onnx_runtime(bundled_library());
  ASSERT_TRUE(api.ok()) << api.error_text();
  EXPECT_EQ(onnx_api(), *api);
  EXPECT_EQ(onnx_runtime_path(), bundled_library());
  EXPECT_EQ(onnx_runtime_version().rfind("1.", 0), 0u) << onnx_runtime_version();

  // Once loaded, the first library stays the one in use.
  auto again = load_onnx_runtime(dir / "missing" / "libonnxruntime.so");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *api);

  auto env = ort::environment();
  ASSERT_TRUE(env.ok()) << env.error_text();
  EXPECT_EQ(*ort::environment(), *env);
}

}  // namespace
}  // namespace vl
