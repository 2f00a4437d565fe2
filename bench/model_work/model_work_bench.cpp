// How fast status polls and a cancel answer while long model work is in flight: the real assembly
// and dispatcher with a command pool of two threads, an Ollama pull that never ends and two
// summaries against a chat peer that never answers, all on loopback fakes. Prints p50 and p99
// of 200 calls of each command, with nothing in flight and then with that load.
// Run by hand: build-release/bin/model_work_bench
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "app/assembly.hpp"
#include "app/bridge_calls.hpp"
#include "app/dispatcher.hpp"
#include "database/manager.hpp"
#include "database/state.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/provider_wire.hpp"
#include "ollama/ollama_pull.hpp"
#include "runtime/task_pool.hpp"
#include "support/secrets.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono;
using vl::test::FakeReply;
using vl::test::FakeServer;

// At this count the median is read at index 100 of the sorted times and p99 at index 200 * 99 /
// 100 - 1 = 197, so two slower calls lie above the p99 figure.
constexpr int kCalls = 200;

// One command as the bridge receives it: its name and its arguments as JSON text, both pointing at
// string literals so that the table can be constexpr.
struct Probe {
  const char* command;
  const char* args;
};
// The order matters: main() fills its idle and loaded results in this order and prints them by the
// same index. The summary poll asks about bench-1, which has a summary in flight during the second
// pass, while the cancel names an id that neither summary uses, so that 200 cancels do not end the
// load being measured.
constexpr Probe kProbes[] = {
    {"api_get_summary", R"({"meetingId":"bench-1"})"},
    {"get_recording_state", "{}"},
    {"api_cancel_summary", R"({"meetingId":"bench-idle"})"},
};

// A call answered with a status other than 200 is counted in `failures`, and its time still goes
// into the percentiles.
struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
  int failures = 0;
};

// Makes the calls one after another on the caller's thread, each started once the one before has
// its reply. A time therefore covers the whole round trip, with any wait for a free pool thread in
// it, and the probes never queue behind each other.
Figures measure(const vl::app::Dispatcher& dispatcher, const Probe& probe) {
  std::vector<double> ms;
  Figures out;
  for (int i = 0; i < kCalls; ++i) {
    const auto start = steady_clock::now();
    auto reply = vl::app::answer_bridge_call(dispatcher, {probe.command, probe.args, "main"});
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    if (reply.status != 200) ++out.failures;
  }
  std::sort(ms.begin(), ms.end());
  out.p50_ms = ms[ms.size() / 2];
  out.p99_ms = ms[ms.size() * 99 / 100 - 1];
  return out;
}

void exec(const vl::database::Pool& pool, const std::string& sql) {
  auto connection = pool.acquire();
  if (connection) (void)(*connection)->execute_script(sql);
}

}  // namespace

int main() {
  vl::test::TempDir dir;
  // Both data directories point into the temporary directory before the assembly is made, so that
  // whatever reads these variables from here on sees the bench's own paths.
  vl::test::ScopedEnv data("VANTIRO_DATA_DIR", (dir / "data").string());
  vl::test::ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").string());

  FakeServer openai;
  FakeServer ollama;
  // The hour stands for "never" and sits in two different fields: the chat reply has nothing to
  // send before it, while the pull first has one progress line and an empty object to stream.
  openai.reply("POST", "/v1/chat/completions", {200, "{}", "application/json", {}, hours(1)});
  ollama.reply("POST", "/api/pull",
               {200, "", "application/x-ndjson", {vl::test::wire::ollama_pull_line(1, 100), "{}\n"}, {}, hours(1)});
  vl::test::ScopedEnv openai_address("VANTIRO_OPENAI_BASE_URL", openai.url());

  vl::shell::App app;
  vl::app::Assembly assembly;
  if (auto made = vl::app::assemble(assembly, app); !made) {
    std::fprintf(stderr, "assembly failed: %s\n", made.error_text().c_str());
    return 1;
  }
  auto manager = vl::database::DatabaseManager::create(dir / "meeting_minutes.sqlite", dir / "meeting_minutes.db");
  if (!manager) {
    std::fprintf(stderr, "database failed: %s\n", manager.error_text().c_str());
    return 1;
  }
  app.manage(std::make_shared<vl::database::AppState>(vl::database::AppState{*manager}));
  const auto& pool = app.try_state<vl::database::AppState>()->db_manager.pool();
  // The settings row selects the provider that the fake chat server plays, and the two meeting
  // rows below are the ones the summaries are started for.
  exec(pool, "INSERT INTO settings (id, provider, model, whisperModel, openaiApiKey) VALUES ('1', 'openai', 'gpt', "
             "'base', 'sk-bench')");
  for (const char* id : {"bench-1", "bench-2"})
    exec(pool, std::string("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('") + id +
                   "', 'Bench', '2026-03-05T10:00:00+00:00', '2026-03-05T10:00:00+00:00')");

  // Two threads against three long jobs, the pull and two summaries: if that work held command
  // threads, none would be left for the probes and the loaded times would show it. The dispatcher
  // gets a second way to post, to the assembly's model executor, for this reason.
  vl::rt::TaskPool commands(2, "task");
  vl::app::Dispatcher dispatcher(
      app, assembly.commands, [&commands](std::function<void()> task) { return commands.post(std::move(task)); },
      [pool = assembly.model_work](std::function<void()> task) { return pool->post(std::move(task)); });
  auto call = [&dispatcher](const char* command, const std::string& args) {
    return vl::app::answer_bridge_call(dispatcher, {command, args, "main"});
  };

  for (const auto& probe : kProbes) measure(dispatcher, probe);  // warm-up: first queries and allocations
  std::vector<Figures> idle;
  for (const auto& probe : kProbes) idle.push_back(measure(dispatcher, probe));

  // The call blocks until the pull has its reply, which does not come while the fake holds the
  // stream open, so it needs a thread of its own.
  auto pull = std::async(std::launch::async, [&] {
    return call("pull_ollama_model", nlohmann::json{{"modelName", "endless"}, {"endpoint", ollama.url()}}.dump());
  });
  // These calls are made on the main thread, as each is answered once its summary has been started
  // and not when the summary is done.
  for (const char* id : {"bench-1", "bench-2"}) {
    auto started = call("api_process_transcript",
                        nlohmann::json{{"text", "Anna: We ship on Friday."}, {"model", "openai"}, {"modelName", "gpt"},
                                       {"meetingId", id}}.dump());
    if (started.status != 200) std::fprintf(stderr, "summary refused: %s\n", started.body.c_str());
  }
  // A 200 for the start does not prove that the request has reached the peer. The second pass
  // waits until the fakes have counted two chat requests and one pull, or part of it would be
  // measured without the load.
  while (openai.count("POST", "/v1/chat/completions") < 2 || ollama.count("POST", "/api/pull") < 1)
    std::this_thread::sleep_for(milliseconds(5));

  std::vector<Figures> loaded;
  for (const auto& probe : kProbes) loaded.push_back(measure(dispatcher, probe));

  std::printf("command pool: %zu threads, model executor: %zu threads, %d calls per command\n",
              commands.thread_count(), assembly.model_work->thread_count(), kCalls);
  std::printf("%-22s %12s %12s %14s %14s %8s\n", "command", "idle p50 ms", "idle p99 ms", "loaded p50 ms",
              "loaded p99 ms", "errors");
  for (std::size_t i = 0; i < std::size(kProbes); ++i)
    std::printf("%-22s %12.3f %12.3f %14.3f %14.3f %8d\n", kProbes[i].command, idle[i].p50_ms, idle[i].p99_ms,
                loaded[i].p50_ms, loaded[i].p99_ms, idle[i].failures + loaded[i].failures);

  // The shutdown must come before pull.get(), which would otherwise wait on the held stream. The
  // printed time runs from before the shutdown until the pull's reply is in hand.
  const auto quit = steady_clock::now();
  assembly.shutdown();
  const auto pulled = pull.get();
  std::printf("shutdown with the load in flight: %.1f ms; pull answered: %s\n",
              duration<double, std::milli>(steady_clock::now() - quit).count(), pulled.body.c_str());
  // The command threads are stopped before the database is cleaned up, so that no command is still
  // using it then.
  commands.shutdown();
  app.try_state<vl::database::AppState>()->db_manager.cleanup();
  return 0;
}
