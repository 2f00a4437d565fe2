#include "support/onnx_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/test_env.hpp"

namespace vl {
namespace {

std::filesystem::path bundled_library() { return test::binary_dir() / "bin" / kOnnxRuntimeLibrary; }

TEST(OnnxRuntimeLoader, fails_cleanly_on_bad_files_then_loads_once) {
  OnnxRuntime runtime;
  test::TempDir dir;
  std::ofstream(dir / "libonnxruntime.so") << "not a library";
  const std::filesystem::path bad[] = {
      dir / "missing" / "libonnxruntime.so",                      // file not there
      dir / "libonnxruntime.so",                                  // not a shared object
      test::third_party() / "ggml-stack" / "lib" / "libggml-base.so",  // a library, but not this one
  };
  for (const auto& path : bad) {
    auto api = runtime.load(path);
    ASSERT_FALSE(api.ok()) << path;
    EXPECT_NE(api.error_text().find(path.string()), std::string::npos) << api.error_text();
    EXPECT_EQ(runtime.api(), nullptr) << "a failed load left something behind";
  }
  EXPECT_FALSE(runtime.environment().ok());

  auto api = runtime.load(bundled_library());
  ASSERT_TRUE(api.ok()) << api.error_text();
  EXPECT_EQ(runtime.api(), *api);
  EXPECT_EQ(runtime.path(), bundled_library());
  EXPECT_EQ(runtime.version().rfind("1.", 0), 0u) << runtime.version();

  // Once loaded, the first library stays the one in use.
  auto again = runtime.load(dir / "missing" / "libonnxruntime.so");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *api);

  auto env = runtime.environment();
  ASSERT_TRUE(env.ok()) << env.error_text();
  EXPECT_EQ(*runtime.environment(), *env);
}

TEST(OnnxRuntimeLoader, each_runtime_is_its_own_and_a_session_needs_a_loaded_one) {
  auto first = std::make_shared<OnnxRuntime>();
  ASSERT_TRUE(first->load(bundled_library()).ok());
  OnnxRuntime second;
  EXPECT_EQ(second.api(), nullptr) << "loading one runtime loads no other";

  const auto model = test::third_party() / "silero-vad" / "silero_vad_v5.onnx";
  EXPECT_EQ(ort::Session::open(std::make_shared<OnnxRuntime>(), model).error_text(), "ONNX Runtime is not loaded");
  EXPECT_EQ(ort::Session::open(nullptr, model).error_text(), "ONNX Runtime is not loaded");
  // A session keeps its runtime: it still runs once every other holder let go.
  auto session = ort::Session::open(first, model);
  ASSERT_TRUE(session.ok()) << session.error_text();
  first.reset();
  auto out = session->run({{"input", ort::Tensor::floats({1, 576}, std::vector<float>(576))},
                           {"state", ort::Tensor::floats({2, 1, 128}, std::vector<float>(256))},
                           {"sr", ort::Tensor::int64s({}, {16000})}},
                          {"output"});
  EXPECT_TRUE(out.ok()) << out.error_text();
}

}  // namespace
}  // namespace vl
