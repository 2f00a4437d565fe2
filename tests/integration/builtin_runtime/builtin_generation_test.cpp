// Generation with a built-in model name: a generated model placed under the catalogue's file name in
// the models folder (sparse, at the catalogue's size), through the real runner.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "runner_fixture.hpp"
#include "summary/summary_engine/builtin_generation.hpp"
#include "support/log_capture.hpp"

namespace vl::summary {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
// Runs whole generations by model name and checks the text, the exact error messages, the log
// lines and the runner process behind them. Each test puts a file into a temporary models folder
// and calls the runtime, which checks the file, has a runner load it and returns the cleaned
// reply. The manager held by the runtime shows whether a runner was kept, stopped or replaced. A
// model file has to be in place before the call that uses it, because a file already there is not
// written again.
constexpr std::uint64_t kMiB = 1024 * 1024;

class BuiltinGeneration : public ::testing::Test {
 protected:
  // The model as the catalogue knows it: its file name and a size the check accepts.
  fs::path place(const std::string& file, std::uint64_t mib, tiny_gguf::Options options) {
    const fs::path models = app_data_ / "models" / "summary";
    fs::create_directories(models);
    const fs::path path = test::tiny_model(models, file, std::move(options));
    // Growing the file fills it with zeros behind the small model, which brings it to the expected
    // size without changing the part the runner reads.
    fs::resize_file(path, mib * kMiB);
    return path;
  }
  fs::path gemma3() {
    // The fourth piece is the stop text; " never" follows it so that a generation running past the
    // stop would show up in the reply.
    return place("gemma-3-1b-it-Q8_0.gguf", 1019,
                 {.script = {"# Summary", "\n\n", "The meeting went well.", "<end_of_turn>", " never"}});
  }
  Result<std::string> generate(const std::string& model, const std::optional<rt::CancelToken>& token = std::nullopt) {
    return runtime_.generate(app_data_, model, "You summarise.", "Transcript: hello", token);
  }

  // Members are built in this order and destroyed in reverse, so both variables are set before
  // `runtime_` exists and restored after it is gone.
  test::ScopedEnv threads_{"LLAMA_HELPER_THREADS", "1"};
  test::ScopedEnv helper_{"VANTIRO_LOG_LLAMA_HELPER", test::runner_program().string()};
  test::LogCapture log_;
  test::TempDir dir_;
  fs::path app_data_ = dir_ / "appdata";
  BuiltinRuntime runtime_;
};

TEST_F(BuiltinGeneration, generates_with_the_catalogue_entry_until_its_stop_text) {
  gemma3();
  auto text = generate("gemma3:1b");
  ASSERT_TRUE(text.ok()) << text.error_text();
  EXPECT_EQ(*text, "# Summary\n\nThe meeting went well.");
  const auto manager = runtime_.held_manager();
  ASSERT_TRUE(manager);
  const int pid = manager->runner_pid();
  EXPECT_EQ(*generate("gemma3:1b"), "# Summary\n\nThe meeting went well.");
  EXPECT_EQ(manager->runner_pid(), pid) << "the runner serves the next generation too";
  // 33 is the length of the cleaned reply: 9 for the heading, 2 line breaks and 22 for the
  // sentence.
  EXPECT_TRUE(log_.has("app_lib::summary::summary_engine::client|Generation completed: 33 chars"));
}

TEST_F(BuiltinGeneration, the_reply_is_cleaned_of_the_thought_channel) {
  // The thought between the channel marks must vanish, the spaces around the answer must be
  // trimmed, and `<turn|>` must end the reply without appearing in it.
  place("gemma-4-E2B-it-qat-UD-Q4_K_XL.gguf", 2620,
        {.script = {"<|channel>thought", " pondering", "<channel|>", "  The answer. ", "<turn|>"}});
  auto text = generate("gemma4:e2b");
  ASSERT_TRUE(text.ok()) << text.error_text();
  EXPECT_EQ(*text, "The answer.");
}

TEST_F(BuiltinGeneration, refuses_unknown_models_and_files_that_cannot_be_the_model) {
  const fs::path models = app_data_ / "models" / "summary";
  fs::create_directories(models);
  const fs::path file = models / "gemma-3-1b-it-Q8_0.gguf";
  // The stream is closed at the end of its statement, before the resize, so the file holds just
  // the given header followed by zeros up to `size`.
  const auto write = [&](std::uint64_t size, const char* magic) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << magic;
    fs::resize_file(file, size);
  };
  EXPECT_EQ(generate("gemma9:1b").error_text(), "Unknown model: gemma9:1b");
  EXPECT_EQ(generate("gemma3:1b").error_text(), "Model file not found: " + file.string() +
                                                     ". Please download the model 'gemma3:1b' first.");
  // One byte below 1 MiB counts as corrupted and is reported in bytes.
  write(kMiB - 1, "GGUF");
  EXPECT_EQ(generate("gemma3:1b").error_text(),
            "Model file 'gemma3:1b' appears corrupted (only 1048575 bytes). Please re-download the model.");
  // One byte below 917 MiB. The message rounds down to 916, and the cases below show that 917 MiB
  // passes the size check.
  write(916 * kMiB + kMiB - 1, "GGUF");
  EXPECT_EQ(generate("gemma3:1b").error_text(),
            "Model file 'gemma3:1b' appears incomplete (916 MB, expected ~1019 MB). The download may have been "
            "interrupted. Please delete and re-download the model.");
  // The size is accepted now, so the header decides; lower case does not match.
  write(917 * kMiB, "gguf");
  EXPECT_EQ(generate("gemma3:1b").error_text(),
            "Model file 'gemma3:1b' is not a valid GGUF model (invalid header). Please delete and re-download the model.");
  // Header and size both pass, so this error comes from the runner, which shows in the "Sidecar
  // error: " prefix.
  write(917 * kMiB, "GGUF garbage");
  auto broken = generate("gemma3:1b");
  EXPECT_EQ(broken.error_text(), "Sidecar error: Failed to load model: " + file.string());
  // The broken file is still there, yet the cancel text comes back: a token cancelled beforehand
  // wins over loading the model.
  rt::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(generate("gemma3:1b", cancelled).error_text(), "Generation cancelled before starting");
}

TEST_F(BuiltinGeneration, a_cancel_while_waiting_for_the_reply_stops_the_runner) {
  // No stop text in this script: the generation runs until the window is full.
  place("gemma-3-1b-it-Q8_0.gguf", 1019, {});
  rt::CancelToken cancel;
  // The delay lets the generation get under way; a token cancelled earlier would give the "before
  // starting" text instead.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  auto cancelled = generate("gemma3:1b", cancel);
  canceller.join();
  EXPECT_EQ(cancelled.error_text(), "Generation cancelled by user");
  auto manager = runtime_.held_manager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->runner_pid(), -1);
  EXPECT_EQ(manager->active_requests(), 0u);
}

TEST_F(BuiltinGeneration, a_crash_names_the_likely_causes_and_the_file_is_checked_again) {
  place("gemma-3-1b-it-Q8_0.gguf", 1019, {});
  std::thread killer([&] {
    for (int i = 0; i < 500; ++i) {
      // There may be no manager or no running process yet, so this polls every 10 ms, for about 5
      // s in all.
      auto manager = runtime_.held_manager();
      if (manager && manager->runner_pid() > 0) {
        std::this_thread::sleep_for(300ms);
        ::kill(manager->runner_pid(), SIGKILL);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto crashed = generate("gemma3:1b");
  killer.join();
  EXPECT_EQ(crashed.error_text(), std::string(kRunnerCrashed));
  EXPECT_TRUE(log_.has(
      "app_lib::summary::summary_engine::client|Sidecar crashed — invalidating model path cache for 'gemma3:1b'"));
  // With the folder gone, a path remembered from before the crash would hide the missing file; the
  // error shows that the disk was looked at again.
  fs::remove_all(app_data_ / "models");
  EXPECT_NE(generate("gemma3:1b").error_text().find("Model file not found"), std::string::npos);
  gemma3();
  EXPECT_EQ(*generate("gemma3:1b"), "# Summary\n\nThe meeting went well.");
}

TEST_F(BuiltinGeneration, retiring_the_runner_lets_the_next_generation_use_a_new_one) {
  gemma3();
  ASSERT_TRUE(generate("gemma3:1b").ok());
  const auto first = runtime_.held_manager();
  const int pid = first->runner_pid();
  runtime_.detach_manager();
  EXPECT_FALSE(runtime_.held_manager());
  ASSERT_TRUE(generate("gemma3:1b").ok());
  EXPECT_NE(runtime_.held_manager(), first);
  // Signal 0 only asks whether the process exists. Detaching does not wait for the runner's end,
  // hence the polling for up to about 5 s.
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0) << "the retired runner ends once its requests are done";
  runtime_.force_shutdown();
  EXPECT_FALSE(runtime_.held_manager());
  EXPECT_TRUE(log_.has("app_lib::summary::summary_engine::client|Force shutting down sidecar for app exit"));
}

}  // namespace
}  // namespace vl::summary
