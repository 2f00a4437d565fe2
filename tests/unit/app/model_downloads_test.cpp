// The exit's hold on the speech-model downloads: a running one is asked to stop through its
// engine by name, and none starts afterwards.
#include "app/model_downloads.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace vl::app {
namespace {

// A download that runs until its engine is asked to stop it, like a transfer from a stalled server.
struct StalledEngine {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  std::vector<std::string> cancelled;

  CommandResult download(CommandContext& context) {
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !cancelled.empty(); });
    return fail("Failed to download model: Download cancelled by user (" + context.args()["modelName"].get<std::string>() + ")");
  }
  void cancel(const std::string& name) {
    std::lock_guard lock(mutex);
    cancelled.push_back(name);
    changed.notify_all();
  }
};

TEST(ModelDownloads, the_exit_cancels_a_running_download_by_name_and_refuses_later_ones) {
  shell::App app;
  StalledEngine engine;
  ModelDownloads downloads;
  const CommandFn command = downloads.tracked([&](CommandContext& c) { return engine.download(c); },
                                              [&](const std::string& name) { engine.cancel(name); });
  auto call = [&] {
    CommandContext context(app, "whisper_download_model", {{"modelName", "tiny"}}, "main");
    return command(context);
  };
  auto running = std::async(std::launch::async, call);
  {
    std::unique_lock lock(engine.mutex);
    ASSERT_TRUE(engine.changed.wait_for(lock, std::chrono::seconds(10), [&] { return engine.started; }));
  }
  EXPECT_EQ(downloads.running(), 1u);

  downloads.cancel_all();
  EXPECT_EQ(engine.cancelled, std::vector<std::string>{"tiny"});
  EXPECT_EQ(running.get().error_text(), "Failed to download model: Download cancelled by user (tiny)");
  EXPECT_EQ(downloads.running(), 0u);

  EXPECT_EQ(call().error_text(), "Failed to download model: Download cancelled by user") << "nothing starts after the exit";
  EXPECT_EQ(engine.cancelled.size(), 1u);
  CommandContext unnamed(app, "whisper_download_model", nlohmann::json::object(), "main");
  EXPECT_FALSE(command(unnamed).ok()) << "the argument is read first";
}

}  // namespace
}  // namespace vl::app
