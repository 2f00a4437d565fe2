#pragma once
// The program's assembly against the scheduling service's fake, in a data folder of its own and
// at UTC; commands go through a dispatcher made as the program makes it, whose spawns note which
// executor ran each call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "app/assembly.hpp"
#include "app/dispatcher.hpp"
#include "fakes/vantiro_service_fake.hpp"
#include "runtime/task_pool.hpp"
#include "support/test_env.hpp"
#include "vantiro/credentials.hpp"

namespace vl::test {

class AssembledWithService : public ::testing::Test {
 protected:
  ~AssembledWithService() override { assembly_.shutdown(); }

  CommandResult call(const char* name, nlohmann::json args) {
    app::Dispatcher dispatcher(
        app_, assembly_.commands,
        [this](std::function<void()> task) {
          ++task_spawns_;
          return assembly_.tasks->post(std::move(task));
        },
        [this](std::function<void()> task) {
          ++model_spawns_;
          return assembly_.model_work->post(std::move(task));
        });
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto done = answer->get_future();
    const bool taken = dispatcher.invoke(name, std::move(args), "main",
                                         [answer](CommandResult result) { answer->set_value(std::move(result)); });
    if (!taken) return fail(app::command_not_found(name));
    // A bound for a hung build only.
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("no answer");
    return done.get();
  }
  static nlohmann::json plain(const CommandResult& result) { return nlohmann::json::parse(result->dump()); }
  void connect() {
    ASSERT_TRUE(vantiro::save_credentials(app_, {VantiroServiceFake::kApiKey, VantiroServiceFake::kUserId,
                                                 "ada@example.org", "Ada Lovelace"}));
  }

  TempDir dir_;
  VantiroServiceFake service_;
  ScopedEnv data_{"VANTIRO_DATA_DIR", dir_.path().string()};
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", ""};
  ScopedEnv api_{"VANTIRO_API_BASE_URL", service_.origin()};
  ScopedEnv zone_{"TZ", "UTC"};
  shell::App app_;
  app::Assembly assembly_;
  Status made_ = app::assemble(assembly_, app_);
  std::atomic<int> task_spawns_{0};
  std::atomic<int> model_spawns_{0};
};

}  // namespace vl::test
