/*
 * Checks the application object that ties the shell together: shared states kept by type, events,
 * windows kept by label, and work posted to the main loop. An emitted event goes both to the one
 * event sink, which stands for the windows, and to the listeners registered under its name. States
 * are released while sink and listeners still work, so a state may emit from its destructor. The
 * last test runs a headless loop on the test's own thread and feeds it from another.
 */
#include "shell/app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "shell/main_loop.hpp"
#include "unit/shell/fake_window.hpp"

namespace vl::shell {
namespace {

struct Counter {
  int value;
};

TEST(App, first_registration_of_a_state_stays) {
  App app;
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<Counter>(Counter{1})));
  auto later = std::make_shared<Counter>(Counter{2});
  // Watches the object without owning it, so it expires only if the refusing manage() kept no
  // reference.
  std::weak_ptr<Counter> watch = later;
  EXPECT_FALSE(app.manage(std::move(later)));
  EXPECT_TRUE(watch.expired()) << "a refused state is dropped at once";
  EXPECT_EQ(app.try_state<Counter>()->value, 1);
}

// A state that emits while it is being released, as one stopping its thread may.
struct EmitsOnRelease {
  explicit EmitsOnRelease(App& app) : app(app) {}
  ~EmitsOnRelease() { app.emit("stopping", nullptr); }
  App& app;
};

TEST(App, state_released_with_the_app_can_still_emit_to_listeners_and_windows) {
  int heard = 0;
  int sunk = 0;
  {
    App app;
    app.set_event_sink([&](std::string_view, std::string_view, const nlohmann::json&, std::string_view) { ++sunk; });
    app.listen("stopping", [&](const nlohmann::json&) { ++heard; });
    // The app holds the only reference, so the destructor runs, and emits, while the app is being
    // torn down.
    app.manage(std::make_shared<EmitsOnRelease>(app));
  }
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(sunk, 1);
}

TEST(App, events_reach_sink_and_listeners_by_name) {
  App app;
  std::vector<std::string> sunk;
  app.set_event_sink([&](std::string_view window, std::string_view event, const nlohmann::json& payload, std::string_view) {
    sunk.push_back(std::string(window) + "|" + std::string(event) + "|" + payload.dump());
  });
  int heard = 0;
  // The weights tell the deliveries apart: a null payload adds 1, another payload 100, the other
  // event 1000. A total of 2 means the plain emit and the one aimed at a window were heard, and
  // nothing else.
  auto id = app.listen("database-initialized", [&](const nlohmann::json& p) { heard += p.is_null() ? 1 : 100; });
  app.listen("other", [&](const nlohmann::json&) { heard += 1000; });

  app.emit("database-initialized", nullptr);
  app.emit_to("dictation-pill", "database-initialized", nullptr);
  app.emit_to("", "database-initialized", 1);  // an empty target never widens to every window
  app.unlisten(id);
  app.emit("database-initialized", nullptr);

  EXPECT_EQ(heard, 2);
  // An empty window name in the first field marks an event for all windows. The last entry comes
  // from after unlisten, which removes the listener but leaves the sink.
  EXPECT_EQ(sunk, (std::vector<std::string>{"|database-initialized|null", "dictation-pill|database-initialized|null",
                                            "|database-initialized|null"}));
}

TEST(App, record_payloads_reach_the_windows_in_field_order) {
  App app;
  std::string data;
  app.set_event_sink([&](std::string_view, std::string_view, const nlohmann::json&, std::string_view d) { data = d; });
  nlohmann::json heard;
  app.listen("transcript-update", [&](const nlohmann::json& p) { heard = p; });

  // ordered_json keeps insertion order while plain json sorts its keys, so the sink takes the text
  // from its fourth argument; the third is a plain json value that has lost the order.
  nlohmann::ordered_json record;
  record["text"] = "hi";
  record["sequence_id"] = 3;
  record["audio_start_time"] = 1.5;
  app.emit_ordered("transcript-update", record);
  EXPECT_EQ(data, R"({"text":"hi","sequence_id":3,"audio_start_time":1.5})");
  EXPECT_EQ(heard["sequence_id"], 3);

  app.emit("transcript-update", {{"b", 1}, {"a", 2}});
  EXPECT_EQ(data, R"({"a":2,"b":1})") << "plain payloads keep ascending key order";
}

TEST(App, listener_may_unlisten_itself_while_called) {
  App app;
  App::ListenerId id = 0;
  int calls = 0;
  // Captures id by reference, because its value is known only once listen has returned.
  id = app.listen("e", [&](const nlohmann::json&) {
    ++calls;
    app.unlisten(id);
  });
  app.emit("e", nullptr);
  app.emit("e", nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(App, window_registry_by_label) {
  App app;
  EXPECT_TRUE(app.add_window(std::make_shared<test::FakeWindow>("main")));
  EXPECT_FALSE(app.add_window(std::make_shared<test::FakeWindow>("main")));
  EXPECT_TRUE(app.add_window(std::make_shared<test::FakeWindow>("dictation-pill")));
  EXPECT_EQ(app.window("main")->label(), "main");
  // Labels are compared with case.
  EXPECT_EQ(app.window("Main"), nullptr);
  EXPECT_TRUE(app.remove_window("main"));
  EXPECT_FALSE(app.remove_window("main"));
  EXPECT_EQ(app.window_labels(), std::vector<std::string>{"dictation-pill"});
}

TEST(HeadlessLoop, runs_posted_closures_on_its_thread_then_quits) {
  HeadlessLoop loop;
  App app;
  app.set_main_loop(&loop);
  std::thread::id loop_thread;
  std::vector<int> order;
  std::thread poster([&] {
    app.post_to_main([&] { order.push_back(1); });
    app.post_to_main([&] {
      order.push_back(2);
      // The closures run inside run() on the test thread, so order and loop_thread need no lock.
      loop_thread = std::this_thread::get_id();
      app.request_exit(7);
    });
  });
  // Blocks until the second closure asks for the exit, and returns the code given there.
  int code = loop.run();
  poster.join();
  app.set_main_loop(nullptr);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(loop_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace vl::shell
