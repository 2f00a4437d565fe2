/*
 * Checks how an OnnxRuntime comes to hold the ONNX Runtime library, either at once through load or
 * through verify, which tests the file and leaves the loading to the first use. Bad files have to
 * leave the runtime empty and name the path, and after a good load the first library stays in use.
 * Sessions are opened on a shared runtime and run the Silero model to prove that the loaded
 * library works. Since the tests share one process, a library mapped by one test can still be
 * mapped in the next.
 */
#include "support/onnx_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.hpp"

namespace vl {
namespace {

// The copy of the library placed beside the test binaries, used wherever a load has to succeed.
std::filesystem::path bundled_library() { return test::binary_dir() / "bin" / kOnnxRuntimeLibrary; }

// Whether this process maps the file at `library`.
bool mapped(const std::filesystem::path& library) {
  std::ifstream in("/proc/self/maps");
  const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel lists resolved paths in the maps file, so symbolic links are resolved before the
  // search. canonical throws if the file does not exist, so this is only for files that are
  // present.
  return maps.find(std::filesystem::canonical(library).string()) != std::string::npos;
}

// One step of the model on silence. The value counts must match the shapes: 1 x 576 samples and 2
// x 1 x 128 = 256 state values; the rate is a scalar, hence the empty shape.
Result<std::vector<ort::Tensor>> run_silero(const ort::Session& session) {
  return session.run({{"input", ort::Tensor::floats({1, 576}, std::vector<float>(576))},
                      {"state", ort::Tensor::floats({2, 1, 128}, std::vector<float>(256))},
                      {"sr", ort::Tensor::int64s({}, {16000})}},
                     {"output"});
}

TEST(OnnxRuntimeLoader, fails_cleanly_on_bad_files_then_loads_once) {
  OnnxRuntime runtime;
  test::TempDir dir;
  std::ofstream(dir / "libonnxruntime.so") << "not a library";
  // Each path fails for a different reason: nothing to open, a file that is no shared object, and
  // a real library that lacks what the loader needs.
  const std::filesystem::path bad[] = {
      dir / "missing" / "libonnxruntime.so",                      // file not there
      dir / "libonnxruntime.so",                                  // not a shared object
      test::third_party() / "ggml-stack" / "lib" / "libggml-base.so",  // a library, but not this one
  };
  // The same runtime is used for all three, so a failure must also leave it able to load the good
  // library afterwards.
  for (const auto& path : bad) {
    auto api = runtime.load(path);
    ASSERT_FALSE(api.ok()) << path;
    EXPECT_NE(api.error_text().find(path.string()), std::string::npos) << api.error_text();
    EXPECT_EQ(runtime.api(), nullptr) << "a failed load left something behind";
  }
  // Without a library there is no environment to create, and asking for one reports an error.
  EXPECT_FALSE(runtime.environment().ok());

  auto api = runtime.load(bundled_library());
  ASSERT_TRUE(api.ok()) << api.error_text();
  EXPECT_EQ(runtime.api(), *api);
  EXPECT_EQ(runtime.path(), bundled_library());
  EXPECT_EQ(runtime.version().rfind("1.", 0), 0u) << runtime.version();

  // Once loaded, the first library stays the one in use.
  auto again = runtime.load(dir / "missing" / "libonnxruntime.so");
  // The missing path is not even an error now: the call succeeds and returns the API already in
  // use.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *api);

  auto env = runtime.environment();
  ASSERT_TRUE(env.ok()) << env.error_text();
  // A second request gives the same environment and does not create another.
  EXPECT_EQ(*runtime.environment(), *env);
}

TEST(OnnxRuntimeLoader, each_runtime_is_its_own_and_a_session_needs_a_loaded_one) {
  auto first = std::make_shared<OnnxRuntime>();
  ASSERT_TRUE(first->load(bundled_library()).ok());
  OnnxRuntime second;
  EXPECT_EQ(second.api(), nullptr) << "loading one runtime loads no other";

  const auto model = test::third_party() / "silero-vad" / "silero_vad_v5.onnx";
  // A runtime that was never loaded and a null one are refused with the same text, before the
  // model matters.
  EXPECT_EQ(ort::Session::open(std::make_shared<OnnxRuntime>(), model).error_text(), "ONNX Runtime is not loaded");
  EXPECT_EQ(ort::Session::open(nullptr, model).error_text(), "ONNX Runtime is not loaded");
  // A session keeps its runtime: it still runs once every other holder let go.
  auto session = ort::Session::open(first, model);
  ASSERT_TRUE(session.ok()) << session.error_text();
  // The test's reference goes away here, so the run below depends on the one the session keeps.
  first.reset();
  auto out = session->run({{"input", ort::Tensor::floats({1, 576}, std::vector<float>(576))},
                           {"state", ort::Tensor::floats({2, 1, 128}, std::vector<float>(256))},
                           {"sr", ort::Tensor::int64s({}, {16000})}},
                          {"output"});
  EXPECT_TRUE(out.ok()) << out.error_text();
}

TEST(OnnxRuntimeLoader, a_check_refuses_as_a_load_does_and_the_first_use_loads_what_it_checked) {
  test::TempDir dir;
  std::ofstream(dir / "libonnxruntime.so") << "not a library";
  for (const auto& path : {dir / "missing" / "libonnxruntime.so", dir / "libonnxruntime.so",
                           test::third_party() / "ggml-stack" / "lib" / "libggml-base.so"}) {
    // Separate runtimes for load and verify, so neither call can be influenced by what the other
    // left behind, and their error texts can be compared word for word.
    OnnxRuntime loading;
    OnnxRuntime checking;
    const auto loaded = loading.load(path);
    const auto checked = checking.verify(path);
    ASSERT_FALSE(checked.ok()) << path;
    EXPECT_EQ(checked.error_text(), loaded.error_text());
    EXPECT_EQ(checking.api(), nullptr);
    EXPECT_TRUE(checking.path().empty());
  }

  // A good library is checked and let go: no environment, nothing left mapped (unless another
  // test of this process loaded it for good).
  const bool mapped_before = mapped(bundled_library());
  auto runtime = std::make_shared<OnnxRuntime>();
  ASSERT_TRUE(runtime->verify(bundled_library()).ok());
  // The path and version are remembered from the check, although the library itself has been let
  // go.
  EXPECT_EQ(runtime->path(), bundled_library());
  EXPECT_EQ(runtime->version().rfind("1.", 0), 0u) << runtime->version();
  // Unmapping can only be observed if the library was not mapped before the check.
  if (!mapped_before) {
    EXPECT_FALSE(mapped(bundled_library())) << "the check kept the library mapped";
  }

  // The first users, from several threads at once, load it once; a session opens and runs.
  std::vector<const OrtApi*> apis(4, nullptr);
  {
    std::vector<std::jthread> users;
    // Each thread writes to its own element, so the vector needs no lock. All threads are joined
    // at the end of the block, before the pointers are compared.
    for (auto& api : apis) users.emplace_back([&api, &runtime] { api = runtime->api(); });
  }
  ASSERT_NE(apis[0], nullptr);
  for (const OrtApi* api : apis) EXPECT_EQ(api, apis[0]);
  EXPECT_TRUE(mapped(bundled_library()));
  auto session = ort::Session::open(runtime, test::third_party() / "silero-vad" / "silero_vad_v5.onnx");
  ASSERT_TRUE(session.ok()) << session.error_text();
  auto out = run_silero(*session);
  EXPECT_TRUE(out.ok()) << out.error_text();
  // The path does not exist, yet the check succeeds because a loaded runtime keeps its library
  // whatever path it is given.
  EXPECT_TRUE(runtime->verify(dir / "missing" / "libonnxruntime.so").ok()) << "a loaded runtime checks nothing more";
}

TEST(OnnxRuntimeLoader, a_checked_library_gone_before_its_first_use_fails_that_use_with_the_load_failure) {
  test::TempDir dir;
  const auto copy = dir / "libonnxruntime.so";
  // A private copy is used because the file is deleted below, and the bundled library is needed by
  // other tests.
  std::filesystem::copy_file(bundled_library(), copy);
  OnnxRuntime runtime;
  ASSERT_TRUE(runtime.verify(copy).ok());
  std::filesystem::remove(copy);

  // api() has no way to return a reason, only null; the error text comes from environment().
  EXPECT_EQ(runtime.api(), nullptr);
  auto env = runtime.environment();
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error_text().rfind("Failed to load ONNX Runtime from " + copy.string() + ": ", 0), 0u) << env.error_text();
  // A direct load of the same path gives the reference text, so a delayed load must report exactly
  // what an immediate one would.
  EXPECT_EQ(env.error_text(), OnnxRuntime().load(copy).error_text());
}

}  // namespace
}  // namespace vl
