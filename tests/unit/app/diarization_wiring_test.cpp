// Diarization in the assembly the program runs: the set-up hooks fix the models folder and
// create the engine on the model executor, the commands reach the service, and the exit ends a
// download that waits for a silent server.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <future>

#include "app/assembly.hpp"
#include "diarization_models/diarization_service.hpp"
#include "runtime/task_pool.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"

namespace vl::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the bound handler directly on the calling thread, without the dispatcher, so the test
// chooses the executor. The name must be bound, because the lookup is dereferenced as it is.
CommandResult call(Assembly& a, shell::App& app, const char* name, json args = json::object()) {
  CommandContext context(app, name, std::move(args), "main");
  return (*a.commands.find(name)->fn)(context);
}

TEST(DiarizationWiring, start_up_creates_the_engine_and_the_exit_ends_a_stalled_download) {
  test::TempDir dir;
  test::LoopbackServer server;
  std::promise<void> asked;
  // A promise may be set once; a second request starting at offset 0 would make set_value throw
  // without this flag.
  std::atomic<bool> first{true};
  server.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(64 * 1024 * 1024, "application/octet-stream", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      // The provider promises 64 MiB but sends 4096 bytes at offset 0, so the download has truly
      // begun. The next call comes with offset 4096 and falls into the wait below.
      if (offset == 0) {
        const std::string head(4096, 'm');
        sink.write(head.data(), head.size());
        if (first.exchange(false)) asked.set_value();
        return true;
      }
      while (server.pause(20ms)) {}
      return false;
    });
  });
  server.start();
  test::ScopedEnv data("VANTIRO_DATA_DIR", dir.path().string());
  test::ScopedEnv mirror("VANTIRO_DIARIZATION_MIRROR_URL", server.url());
  test::ScopedEnv hub("VANTIRO_DIARIZATION_HUB_URL", server.url());
  shell::App app;
  Assembly a;
  ASSERT_TRUE(assemble(a, app));

  EXPECT_EQ(call(a, app, "diarization_get_models").error_text(), "Diarization engine not initialized");
  ASSERT_TRUE(a.setup.init_diarization_models_dir(app));
  a.setup.restore_diarization_on_startup(app);
  // The engine is created on another thread, so the test polls up to 500 times 10 ms, about 5 s.
  for (int i = 0; i < 500 && !a.diarization->current_engine(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(a.diarization->current_engine());
  EXPECT_EQ(a.diarization->current_engine()->model_manager->models_dir(), dir.path() / "models" / "diarization");
  auto listed = call(a, app, "diarization_get_models");
  ASSERT_TRUE(listed) << listed.error_text();
  EXPECT_EQ(listed->size(), 6u);
  EXPECT_EQ(call(a, app, "diarization_is_enabled").value(), false);

  // The download blocks the model executor while this thread waits for the server's signal.
  // Stopping earlier could cancel a download that had not yet reached the server.
  std::promise<CommandResult> done;
  ASSERT_TRUE(a.model_work->post([&] { done.set_value(call(a, app, "diarization_download_model", {{"modelId", "nemotron-3-diarization"}})); }));
  ASSERT_EQ(asked.get_future().wait_for(20s), std::future_status::ready);
  a.stop_model_work();
  // Taking the future after the stop loses nothing, since the promise keeps a value set earlier.
  auto answer = done.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get().error_text(), "Failed to download diarization model: Download cancelled by user");
  a.shutdown();
}

}  // namespace
}  // namespace vl::app
