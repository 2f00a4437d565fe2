/*
 * Covers the path of a command from the bridge to its handler and back to a status and body. The
 * dispatcher looks the name up, runs the handler on the calling thread or hands it to an executor,
 * and the bridge waits for the result and turns it into wire text. The fixture binds small
 * handlers and gives every task a thread of its own; some tests replace that executor to refuse
 * work or to record where it went. The rest deals with shutdown, when waiting calls must still be
 * answered.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "app/bridge_calls.hpp"
#include "support/json.hpp"

namespace vl::app {
namespace {

using namespace std::chrono_literals;

// Serves only as a type that can be registered or absent in the app state; its content does not
// matter.
struct NeededState {};

class DispatcherTest : public ::testing::Test {
 protected:
  // Binds one small handler for each kind of outcome: plain text, needed state, an argument,
  // bytes, an exception and text already written as JSON. The names are ones the table already
  // knows, and each bind is checked, so a refused name shows up here and not as a puzzling "not
  // found" later.
  DispatcherTest() {
    EXPECT_TRUE(table.bind("toggle_console", [this](CommandContext&) -> CommandResult {
      sync_thread = std::this_thread::get_id();
      return "Console shown";
    }).ok());
    EXPECT_TRUE(table.bind("api_get_meetings", [](CommandContext& c) -> CommandResult {
      auto state = c.state<NeededState>();
      if (!state) return state.error();
      return nlohmann::json::array();
    }).ok());
    EXPECT_TRUE(table.bind("set_ui_locale", [](CommandContext& c) -> CommandResult {
      auto locale = c.arg<std::string>("locale");
      if (!locale) return locale.error();
      return *locale;
    }).ok());
    EXPECT_TRUE(table.bind("read_audio_file", [](CommandContext&) -> CommandResult {
      return nlohmann::ordered_json::binary({0, 16, 255});
    }).ok());
    EXPECT_TRUE(table.bind("whisper_init", [](CommandContext&) -> CommandResult { throw std::runtime_error("boom"); }).ok());
    // An answer written as text goes on the wire as written, not as bytes.
    EXPECT_TRUE(table.bind("api_search_transcripts", [](CommandContext&) -> CommandResult {
      return json::written_json(R"([{"a":"\u00e9"}])");
    }).ok());
  }

  shell::App app;
  CommandTable table;
  std::thread::id sync_thread;
  // Each jthread joins when destroyed. Standing after the app and the table, the list is destroyed
  // before them, so a handler still running keeps both until it ends.
  std::vector<std::jthread> workers;
  std::mutex workers_mutex;
  Dispatcher dispatcher{app, table, [this](std::function<void()> task) {
                          // Two test threads can submit at the same time, and the vector needs one
                          // writer at a time.
                          std::lock_guard lock(workers_mutex);
                          // Every task gets a new thread, so no call queues behind another; the
                          // concurrency test below depends on it.
                          workers.emplace_back(std::move(task));
                          return true;
                        }};

  // Sends a call as the bridge would and gives the status, a space and the body. A streamed reply
  // is drained into the same string until the stream returns false.
  std::string call(const std::string& command, const std::string& body = "{}") {
    auto reply = answer_bridge_call(dispatcher, {command, body, "main"});
    std::string out = reply.body;
    if (reply.stream)
      while (reply.stream(out)) {
      }
    return std::to_string(reply.status) + " " + out;
  }
};

TEST_F(DispatcherTest, synchronous_command_runs_on_the_calling_thread) {
  bool answered = false;
  // The callback writes to a local variable, which works because a synchronous command answers
  // before invoke returns.
  EXPECT_TRUE(dispatcher.invoke("toggle_console", nlohmann::json::object(), "main", [&](CommandResult r) {
    answered = r.ok() && *r == "Console shown";
  }));
  EXPECT_TRUE(answered) << "answered before invoke returned";
  EXPECT_EQ(sync_thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, answers_on_the_wire) {
  EXPECT_EQ(call("is_rec"), R"(422 "Command is_rec not found")");
  EXPECT_EQ(call("start_recording"), R"(422 "Command start_recording not found")") << "in the table, but not built";
  EXPECT_EQ(call("set_ui_locale", R"({"locale":"de-DE"})"), R"(200 "de-DE")");
  EXPECT_EQ(call("set_ui_locale", R"({"locale":5})"),
            "422 \"invalid args `locale` for command `set_ui_locale`: invalid type: integer `5`, expected a string\"");
  // An empty body counts as a call without arguments, so the error is about the missing field and
  // not about broken JSON.
  EXPECT_EQ(call("set_ui_locale", ""), "422 \"invalid args `locale` for command `set_ui_locale`: missing field `locale`\"");
  // Text that cannot be parsed gives 400, while other failures give 422. The first 39 characters
  // end just before the parser's own message, whose wording is left open.
  EXPECT_EQ(call("set_ui_locale", "{nope").substr(0, 39), "400 \"The arguments are not valid JSON: ");
  EXPECT_EQ(call("api_get_meetings"), "422 \"The state `state` of command `api_get_meetings` is not registered yet\"");
  EXPECT_EQ(call("read_audio_file"), "200 [0,16,255]");
  // The escape arrives as it was written; parsing and writing it anew could turn it into the
  // character itself.
  EXPECT_EQ(call("api_search_transcripts"), R"(200 [{"a":"\u00e9"}])");
  // An exception from a handler becomes an ordinary error answer with its message, so it does not
  // end the worker thread.
  EXPECT_EQ(call("whisper_init"), R"(422 "boom")");
}

TEST_F(DispatcherTest, state_refusal_lifts_once_the_state_is_registered) {
  EXPECT_EQ(call("api_get_meetings").substr(0, 3), "422");
  // The state is looked up at each call, so registering it after the dispatcher was built is
  // enough.
  app.manage(std::make_shared<NeededState>());
  EXPECT_EQ(call("api_get_meetings"), "200 []");
}

TEST_F(DispatcherTest, task_calls_run_concurrently_and_each_gets_its_answer) {
  // Needs two arrivals. If the calls ran one after the other, the first would wait for good and
  // the checks of 5 s below would fail.
  std::latch both_running(2);
  ASSERT_TRUE(table.bind("api_get_meeting", [&](CommandContext& c) -> CommandResult {
    both_running.arrive_and_wait();  // only returns when the other call runs at the same time
    return c.args()["id"];
  }).ok());
  auto a = std::async(std::launch::async, [&] { return call("api_get_meeting", R"({"id":"a"})"); });
  auto b = std::async(std::launch::async, [&] { return call("api_get_meeting", R"({"id":"b"})"); });
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(a.get(), R"(200 "a")");
  EXPECT_EQ(b.get(), R"(200 "b")");
}

TEST_F(DispatcherTest, a_closed_pool_answers_instead_of_hanging) {
  // An executor that returns false has dropped the task, so no handler will ever answer. The
  // dispatcher has to answer in its place, or the bridge would wait forever.
  Dispatcher closed(app, table, [](std::function<void()>) { return false; });
  auto reply = answer_bridge_call(closed, {"api_get_meetings", "{}", "main"});
  EXPECT_EQ(reply.body, R"("The application is shutting down")");
}

// At exit a call still waiting is answered at once, and a new one starts no command.
TEST_F(DispatcherTest, closing_answers_the_waiting_calls_and_starts_no_more) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started = 0;
  // The command outlives the call it answered: it holds its own share of the release.
  ASSERT_TRUE(table.bind("vantiro_sign_in", [&started, released](CommandContext&) -> CommandResult {
    ++started;
    released.wait();
    return "signed in";
  }).ok());
  rt::CancelToken closing;
  auto waiting = std::async(std::launch::async, [&] { return answer_bridge_call(dispatcher, {"vantiro_sign_in", "{}", "main"}, closing); });
  while (started.load() == 0) std::this_thread::sleep_for(1ms);
  // Cancelled only once the handler has started, so the call is certain to be waiting for a
  // running command.
  closing.cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the call still waits for its command";
  auto reply = waiting.get();
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, R"("The program is closing")");
  auto late = answer_bridge_call(dispatcher, {"vantiro_sign_in", "{}", "main"}, closing);
  EXPECT_EQ(late.body, R"("The program is closing")");
  // Still 1: the late call was refused before its handler could run.
  EXPECT_EQ(started.load(), 1);
  // Lets the handler finish. Its thread is joined when the fixture is destroyed, which would
  // otherwise hang.
  release.set_value();
}

// A model call that waits minutes must not take a thread of the pool that answers status polls.
TEST_F(DispatcherTest, model_commands_go_to_the_model_executor_and_the_others_do_not) {
  ASSERT_TRUE(table.bind("pull_ollama_model", [](CommandContext&) -> CommandResult { return "pulled"; }).ok());
  std::vector<std::string> ran_on;
  // Makes an executor that notes its name and runs the task at once in the calling thread, so the
  // recorded order is the order of the calls.
  auto pool = [&ran_on](std::string name) {
    return [&ran_on, name](std::function<void()> task) {
      ran_on.push_back(name);
      task();
      return true;
    };
  };
  Dispatcher split(app, table, pool("tasks"), pool("model"));
  EXPECT_EQ(answer_bridge_call(split, {"pull_ollama_model", "{}", "main"}).body, R"("pulled")");
  EXPECT_EQ(answer_bridge_call(split, {"set_ui_locale", R"({"locale":"de"})", "main"}).body, R"("de")");
  EXPECT_EQ(answer_bridge_call(split, {"toggle_console", "{}", "main"}).body, R"("Console shown")");
  // Three calls leave two entries, since toggle_console is synchronous and goes to no executor.
  EXPECT_EQ(ran_on, (std::vector<std::string>{"model", "tasks"}));

  // Without a separate model executor, model commands fall back to the task pool and are not
  // refused.
  Dispatcher one_pool(app, table, pool("tasks"));
  ran_on.clear();
  EXPECT_EQ(answer_bridge_call(one_pool, {"pull_ollama_model", "{}", "main"}).body, R"("pulled")");
  EXPECT_EQ(ran_on, (std::vector<std::string>{"tasks"}));
}

}  // namespace
}  // namespace vl::app
