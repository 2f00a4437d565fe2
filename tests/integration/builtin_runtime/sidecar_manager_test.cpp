// The runner manager against the real runner (and stand-ins where the real one cannot misbehave):
// start and reuse, one exchange at a time, time-outs, cancels, crashes, pings, idleness, shutdown.
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runner_fixture.hpp"
#include "summary/summary_engine/sidecar_manager.hpp"
#include "summary/summary_engine/sidecar_protocol.hpp"
#include "support/log_capture.hpp"

namespace vl::summary {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Drives one manager per runner through its whole life and watches it from outside, by process id,
// counters, log lines and replies. Tests of long limits pass a virtual clock and move it by hand,
// so 900 s take no real time; the others run in real time. Because the manager's loops run on
// their own threads, a test first waits until they are asleep or have finished a pass and only
// then advances the clock. Moving it earlier could make a ping time out or let a loop miss its
// tick.
bool process_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Waits (real time) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  // Uses the real clock even when the test has a virtual one, since it waits for threads and
  // processes to act. The condition is tested before the limit, so one that already holds succeeds
  // at once.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Offers two models with different scripts, so that the text of a reply tells which model produced
// it.
class Sidecar : public ::testing::Test {
 protected:
  // `max_tokens` sets how long the runner is busy: a few tokens for a quick reply, 3000 or 4000
  // for an exchange that can be interrupted. Both fit the window of 4096.
  std::string request(int max_tokens, const fs::path& model) {
    GenerateRequest r;
    r.prompt = "<start_of_turn>user\nhi<end_of_turn>\n<start_of_turn>model\n";
    r.max_tokens = max_tokens;
    r.context_size = 4096;
    r.model_path = model.string();
    r.temperature = 1.0f;
    r.top_k = 64;
    r.top_p = 0.95f;
    return serialize(r);
  }
  // Folds failures into the returned text, so one string comparison covers transport errors,
  // undecodable replies and wrong text.
  std::string text_of(const Result<std::string>& reply) {
    if (!reply) return "error: " + reply.error_text();
    auto decoded = decode_response(*reply);
    return decoded ? decoded->text : "undecodable: " + *reply;
  }

  test::ScopedEnv threads_{"LLAMA_HELPER_THREADS", "1"};  // tiny models; a busy machine
  test::LogCapture log_;
  test::TempDir dir_;
  fs::path model_ = test::tiny_model(dir_.path());
  fs::path other_ = test::tiny_model(dir_.path(), "other.gguf", tiny_gguf::Options{.script = {"Other", " words"}});
};

TEST_F(Sidecar, reuses_a_healthy_runner_for_its_model_and_restarts_for_another) {
  SidecarManager m(test::runner_program(), 300);
  // Sending does not start a runner by itself. A refused request must also leave the count of
  // active requests at zero, or a later graceful shutdown would wait for it.
  EXPECT_FALSE(m.send_request(request(2, model_), 900s).ok());
  EXPECT_EQ(m.send_request(request(2, model_), 900s).error_text(), "Sidecar not running");
  EXPECT_EQ(m.active_requests(), 0u);

  ASSERT_TRUE(m.start(model_).ok());
  const int first = m.runner_pid();
  EXPECT_EQ(text_of(m.send_request(request(3, model_), 900s)), "Hello world.");
  // A second start for the same model keeps the process, which the unchanged pid and the single
  // counted start confirm.
  ASSERT_TRUE(m.start(model_).ok());
  EXPECT_EQ(m.runner_pid(), first);
  EXPECT_TRUE(log_.has("app_lib::summary::summary_engine::sidecar|Sidecar spawned successfully"));
  EXPECT_EQ(m.starts(), 1u);

  ASSERT_TRUE(m.start(other_).ok());
  EXPECT_NE(m.runner_pid(), first);
  EXPECT_FALSE(process_alive(first)) << "the runner of the earlier model is stopped first";
  EXPECT_EQ(m.current_model(), other_);
  // The script has two pieces, so the third token begins it again.
  EXPECT_EQ(text_of(m.send_request(request(3, other_), 900s)), "Other wordsOther");
  EXPECT_EQ(m.starts(), 2u);
  EXPECT_TRUE(log_.has("app_lib::summary::summary_engine::sidecar|Sidecar exited with status: exited with status 0"));
}

// Six threads race to start the same model. Each must succeed, but only one may spawn; the others
// have to find the runner already there.
TEST_F(Sidecar, concurrent_starts_spawn_one_runner) {
  SidecarManager m(test::runner_program(), 300);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] { failures += m.start(model_).ok() ? 0 : 1; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(m.starts(), 1u);
}

TEST_F(Sidecar, concurrent_exchanges_each_receive_their_own_reply) {
  SidecarManager m(test::runner_program(), 300);
  ASSERT_TRUE(m.start(model_).ok());
  const tiny_gguf::Options script;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never moves.
  std::vector<std::string> got(12);
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&, i] { got[i] = text_of(m.send_request(request(1 + i, model_), 900s)); });
  // Pings in between must not take a reply either.
  for (int i = 0; i < 20; ++i) (void)m.health_check();
  for (auto& t : threads) t.join();
  // Each thread asked for a different number of tokens, from 1 to 12, so a reply handed to the
  // wrong caller has the wrong length.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], tiny_gguf::expected_text(script, 1 + i)) << i;
  EXPECT_EQ(m.active_requests(), 0u);
}

TEST_F(Sidecar, a_runner_killed_mid_generation_gives_the_crash_text_and_the_next_start_replaces_it) {
  SidecarManager m(test::runner_program(), 300);
  ASSERT_TRUE(m.start(model_).ok());
  const int pid = m.runner_pid();
  std::thread killer([pid] {
    std::this_thread::sleep_for(150ms);
    ::kill(pid, SIGKILL);
  });
  // Long enough to be under way when the kill comes: the whole window, again and again.
  Result<std::string> reply = m.send_request(request(4000, model_), 900s);
  // A small model may finish 4000 tokens before the kill comes, so the request is repeated up to
  // 50 times until one fails.
  for (int i = 0; i < 50 && reply.ok(); ++i) reply = m.send_request(request(4000, model_), 900s);
  killer.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error_text(), kRunnerCrashed);
  // The crash is already noticed when the exchange returns, without waiting for the next ping.
  EXPECT_FALSE(m.is_healthy());
  ASSERT_TRUE(m.start(model_).ok());
  EXPECT_NE(m.runner_pid(), pid);
  EXPECT_EQ(text_of(m.send_request(request(2, model_), 900s)), "Hello world");
}

TEST_F(Sidecar, a_cancelled_exchange_stops_its_runner_so_no_late_reply_reaches_the_next_one) {
  SidecarManager m(test::runner_program(), 300);
  ASSERT_TRUE(m.start(model_).ok());
  const int pid = m.runner_pid();
  // The start's first ping holds the gate for a moment; a cancel seen while waiting for the gate
  // sends nothing and leaves the runner alone, which is not the case this test is about.
  ASSERT_TRUE(eventually([&] { return m.health_passes() >= 1; }));
  rt::CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  std::string reply;
  Result<std::string> first = m.send_request(request(4000, model_), 900s, &cancel);
  // Repeated for the same reason as in the kill test: the cancel must meet an exchange that is
  // under way.
  for (int i = 0; i < 50 && first.ok(); ++i) first = m.send_request(request(4000, model_), 900s, &cancel);
  canceller.join();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, kExchangeCancelled);
  EXPECT_EQ(first.error_text(), "Generation cancelled by user");
  // The runner is already gone when the cancelled call returns. Its unfinished reply would
  // otherwise still be on the pipe and be read as the answer to the next request.
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(m.send_request(request(2, model_), 900s).error_text(), "Sidecar not running");
  ASSERT_TRUE(m.start(model_).ok());
  EXPECT_EQ(text_of(m.send_request(request(2, model_), 900s)), "Hello world");
  EXPECT_EQ(m.active_requests(), 0u);
}

TEST_F(Sidecar, a_reply_that_never_comes_times_out_after_900s_and_stops_the_runner) {
  rt::VirtualClock clock;
  // Answers lines that contain "ping" and swallows the rest, so the runner looks healthy while a
  // generation gets no reply.
  const auto pings_only = test::script(dir_.path(), "pings_only",
                                      "while read line; do case \"$line\" in *ping*) echo '{\"type\":\"pong\"}';; esac; done");
  SidecarManager m(pings_only, 300, clock);
  ASSERT_TRUE(m.start(model_).ok());
  const int pid = m.runner_pid();
  ASSERT_TRUE(eventually([&] { return m.health_passes() == 1; }));
  // A placeholder the thread overwrites; it is read only after the join.
  Result<std::string> reply = fail("not yet");
  std::thread exchange([&] { reply = m.send_request(request(5, model_), 900s); });
  // Both loops sleep, the exchange waits.
  ASSERT_TRUE(eventually([&] { return m.active_requests() == 1 && clock.sleepers() >= 3; }));
  clock.advance(899s);
  // Real time for the exchange thread to wake up, so that a time-out coming too early would be
  // seen by the next check.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(m.active_requests(), 1u) << "not before 900 s";
  clock.advance(1s);
  exchange.join();
  EXPECT_EQ(reply.error_text(), "Request timed out after 900s");
  EXPECT_TRUE(log_.has("app_lib::summary::summary_engine::sidecar|Request timeout after 900s, shutting down sidecar"));
  EXPECT_FALSE(process_alive(pid)) << "stopped before the caller hears of the time-out";
  EXPECT_EQ(m.runner_pid(), -1);
  EXPECT_EQ(m.active_requests(), 0u);
}

TEST_F(Sidecar, pings_accept_only_a_pong) {
  struct Case {
    const char* reply;  // what the stand-in answers each line with
    std::string error;  // empty: healthy
  } cases[] = {
      {R"({"type":"pong","version":3})", ""},
      {"not json", "expected"},
      {R"({"type":"response","text":"x"})", R"(Unexpected ping response: {"type":"response","text":"x"})"},
      {R"("pong")", R"(Unexpected ping response: "pong")"},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case; the manager of the previous case is gone by then,
    // as it lives inside the loop body.
    const auto runner = test::script(dir_.path(), "answers", std::string("while read line; do echo '") + c.reply + "'; done");
    SidecarManager m(runner, 300);
    ASSERT_TRUE(m.start(model_).ok());
    ASSERT_TRUE(eventually([&] { return m.health_passes() == 1; })) << "the loop's own first ping is done";
    auto pinged = m.health_check();
    // Additional fields beside the type are accepted. A bare JSON string "pong" is not, since the
    // reply must be an object of that type.
    if (c.error.empty()) {
      EXPECT_TRUE(pinged.ok()) << c.reply << ": " << pinged.error_text();
    } else {
      ASSERT_FALSE(pinged.ok()) << c.reply;
      EXPECT_NE(pinged.error_text().find(c.error), std::string::npos) << pinged.error_text();
    }
  }
  SidecarManager real(test::runner_program(), 300);
  ASSERT_TRUE(real.start(model_).ok());
  EXPECT_TRUE(real.health_check().ok());
}

TEST_F(Sidecar, health_loop_pings_every_30s_and_a_silent_runner_is_marked_unhealthy_and_stopped) {
  // Each loop's sleeps are told apart by their deadlines: whole periods after the loop began.
  rt::VirtualClock clock;
  const auto lines = dir_ / "received";
  const auto pongs = test::script(dir_.path(), "pongs",
                                  "while read line; do echo \"$line\" >> '" + lines.string() + "'; echo '{\"type\":\"pong\"}'; done");
  {
    // Taken before the manager exists, so the loop's deadlines can be computed from it: 30, 60 and
    // 90 s later for passes 2, 3 and 4.
    const auto begin = clock.now();
    SidecarManager m(pongs, 300, clock);
    ASSERT_TRUE(m.start(model_).ok());
    const auto count_lines = [&] {
      std::ifstream in(lines);
      int n = 0;
      for (std::string l; std::getline(in, l);) n += l == std::string(kPingLine) ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(eventually([&] { return m.health_passes() == 1; }));
    for (std::uint64_t pass = 2; pass <= 4; ++pass) {
      // Waiting for the exact deadline proves that the loop has gone to sleep again. An advance
      // before that would shift the next sleep by the missed time.
      ASSERT_TRUE(clock.wait_for_deadline(begin + static_cast<int>(pass - 1) * 30s)) << pass;
      clock.advance(30s);
      ASSERT_TRUE(eventually([&] { return m.health_passes() == pass; })) << pass;
    }
    // The four pings fall at 0, 30, 60 and 90 s.
    EXPECT_EQ(count_lines(), 4) << "one ping at the start and one every 30 s";
    EXPECT_TRUE(m.is_healthy());
  }

  // Answers the start's ping, then falls silent: the next ping gets 5 s.
  const auto falls_silent = test::script(dir_.path(), "falls_silent",
                                         "read line; echo '{\"type\":\"pong\"}'; while read line; do :; done");
  // The shared clock already stands 90 s on, so the second runner's deadlines are counted from a
  // new start.
  const auto begin = clock.now();
  SidecarManager quiet(falls_silent, 300, clock);
  ASSERT_TRUE(quiet.start(model_).ok());
  const int pid = quiet.runner_pid();
  ASSERT_TRUE(eventually([&] { return quiet.health_passes() == 1; }));
  EXPECT_TRUE(quiet.is_healthy());
  ASSERT_TRUE(clock.wait_for_deadline(begin + 30s));
  clock.advance(30s);
  // The ping goes out at 30 s and may wait 5 s, which puts its deadline at 35 s.
  ASSERT_TRUE(clock.wait_for_deadline(begin + 35s));  // the ping's wait for its reply
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return quiet.health_passes() == 2; }));
  EXPECT_FALSE(quiet.is_healthy());
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << "a late pong could otherwise answer the next request";
  EXPECT_TRUE(log_.has("app_lib::summary::summary_engine::sidecar|Health check failed: No reply to the ping within 5s"));
}

TEST_F(Sidecar, a_starting_runner_gets_until_it_answers_and_the_generation_behind_its_ping_waits) {
  rt::VirtualClock clock;
  // Busy for a while before it reads anything (a large model loading), then a normal runner.
  const auto gate = dir_ / "loaded";
  // The script reads nothing until the gate file exists, so the first ping stays unanswered in the
  // pipe for as long as the test wants.
  const auto slow = test::script(dir_.path(), "slow",
                                 "while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\n"
                                 "while read line; do case \"$line\" in *ping*) echo '{\"type\":\"pong\"}';; "
                                 "*) echo '{\"type\":\"response\",\"text\":\"ready now\"}';; esac; done");
  SidecarManager m(slow, 300, clock);
  ASSERT_TRUE(m.start(model_).ok());
  ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 2; }));  // the start's ping waits for its reply
  Result<std::string> reply = fail("not sent");
  std::thread generation([&] { reply = m.send_request(request(4, model_), 900s); });
  // Together 65 s, far beyond the 5 s an ordinary ping gets. The runner has not answered once yet,
  // so the longer start-up limit applies.
  clock.advance(5s);
  clock.advance(60s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(m.is_healthy()) << "the ping limit does not apply to a runner still starting";
  // Creating the file lets the script go on: it answers the waiting ping first and then the
  // generation queued behind it.
  std::ofstream(gate).put('x');
  generation.join();
  EXPECT_EQ(text_of(reply), "ready now");
  EXPECT_TRUE(m.is_healthy());

  // One that never comes up is given up after the start-up limit.
  const auto never = test::script(dir_.path(), "never", "while read line; do :; done");
  SidecarManager stuck(never, 300, clock);
  ASSERT_TRUE(stuck.start(model_).ok());
  ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 4; }));  // the first runner's two loops as well
  // One second short of the 180 s limit the runner still counts as healthy; the last second makes
  // the ping fail.
  clock.advance(179s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(stuck.is_healthy());
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return stuck.health_passes() == 1; }));
  EXPECT_FALSE(stuck.is_healthy());
  EXPECT_TRUE(log_.has("app_lib::summary::summary_engine::sidecar|Health check failed: No reply to the ping within 180s"));
}

TEST_F(Sidecar, an_idle_runner_stops_only_after_more_than_the_idle_timeout) {
  rt::VirtualClock clock;
  SidecarManager m(test::runner_program(), 300, clock);
  ASSERT_TRUE(m.start(model_).ok());
  const int pid = m.runner_pid();
  ASSERT_TRUE(eventually([&] { return m.idle_passes() == 1; }));
  // Ticks at 60, 120, ... 300 s: 300 s is not more than 300 s. Time moves only once the health
  // loop's ping has its pong: a ping still waiting counts as a sleeper and would time out.
  std::uint64_t pings = 1;
  // `pings` is captured by reference, so each later call expects the number of finished pings to
  // have grown with it.
  const auto loops_asleep = [&] { return clock.sleepers() >= 2 && m.health_passes() >= pings; };
  // Passes 2 to 6 are the ticks at 60 to 300 s. Each minute is moved in two halves because a ping
  // falls due every 30 s and has to be answered before time goes on.
  for (std::uint64_t pass = 2; pass <= 6; ++pass) {
    ASSERT_TRUE(eventually(loops_asleep));
    clock.advance(30s);
    ++pings;
    ASSERT_TRUE(eventually(loops_asleep));
    clock.advance(30s);
    ++pings;
    ASSERT_TRUE(eventually([&] { return m.idle_passes() == pass; })) << pass;
  }
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(m.runner_pid(), pid);
  ASSERT_TRUE(eventually(loops_asleep));
  // The next tick comes at 360 s, the first one above the limit of 300 s, and this is the figure
  // in the log line.
  clock.advance(60s);
  ASSERT_TRUE(eventually([&] { return m.runner_pid() == -1; }));
  EXPECT_TRUE(log_.has("app_lib::summary::summary_engine::sidecar|Sidecar idle for 360s (timeout: 300s), shutting down"));
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
  // The manager starts a new runner for the next generation.
  ASSERT_TRUE(m.start(model_).ok());
  EXPECT_EQ(text_of(m.send_request(request(1, model_), 900s)), "Hello");
}

TEST_F(Sidecar, a_long_exchange_counts_as_use_at_every_idle_tick) {
  rt::VirtualClock clock;
  const auto pings_only = test::script(dir_.path(), "pings_only",
                                      "while read line; do case \"$line\" in *ping*) echo '{\"type\":\"pong\"}';; esac; done");
  // The time-out of 30 s is shorter than the 60 s between idle ticks, so a runner without work
  // would be stopped at the first tick after the start.
  SidecarManager m(pings_only, 30, clock);
  ASSERT_TRUE(m.start(model_).ok());
  const int pid = m.runner_pid();
  ASSERT_TRUE(eventually([&] { return m.health_passes() == 1 && m.idle_passes() == 1; }));
  rt::CancelToken cancel;
  Result<std::string> reply = fail("not yet");
  std::thread exchange([&] { reply = m.send_request(request(5, model_), 900s, &cancel); });
  ASSERT_TRUE(eventually([&] { return m.active_requests() == 1 && clock.sleepers() >= 3; }));
  for (std::uint64_t pass = 2; pass <= 4; ++pass) {
    clock.advance(60s);
    // Three sleepers are the two loops and the exchange still waiting for its reply; seeing them
    // again means the tick is over and the exchange goes on.
    ASSERT_TRUE(eventually([&] { return m.idle_passes() == pass && clock.sleepers() >= 3; })) << pass;
  }
  EXPECT_EQ(m.runner_pid(), pid) << "180 s of a 30 s idle time-out passed during the exchange";
  // Ends the exchange long before its 900 s, so the thread can be joined.
  cancel.cancel();
  exchange.join();
  EXPECT_EQ(reply.error().code, kExchangeCancelled);
}

TEST_F(Sidecar, a_replaced_runners_loops_leave_the_new_runner_alone) {
  rt::VirtualClock clock;
  // With a time-out of 0 any idle time is too long at a tick, so an old loop acting on the new
  // runner would soon show.
  SidecarManager m(test::runner_program(), 0, clock);
  ASSERT_TRUE(m.start(model_).ok());
  ASSERT_TRUE(eventually([&] { return m.idle_passes() == 1 && m.health_passes() == 1; }));
  ASSERT_TRUE(m.start(other_).ok());
  const int pid = m.runner_pid();
  // The counters run on across runners: the second pass of each kind is the first one of the new
  // runner's loops.
  ASSERT_TRUE(eventually([&] { return m.idle_passes() == 2 && m.health_passes() == 2; }));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; })) << "the earlier runner's loops have ended";
  clock.advance(30s);
  // Three passes, not four: only the new runner's loop pinged at 30 s.
  ASSERT_TRUE(eventually([&] { return m.health_passes() == 3; }));
  EXPECT_EQ(m.runner_pid(), pid);
  EXPECT_TRUE(m.is_healthy());
  // With a time-out of 0 the new runner's own idle check stops it at 60 s.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(30s);
  ASSERT_TRUE(eventually([&] { return m.runner_pid() == -1; }));
}

TEST_F(Sidecar, shutdown_kills_a_runner_that_ignores_it_and_can_be_repeated) {
  // Ignores the TERM signal and does not read its input, so neither a shutdown line nor a closed
  // pipe ends it and only a kill is left.
  const auto stubborn = test::script(dir_.path(), "stubborn", "trap '' TERM; exec 0</dev/null; while :; do sleep 1; done");
  SidecarManager m(stubborn, 300);
  // Shutting down before any start, even twice, must do nothing and leave the manager usable.
  m.shutdown();
  m.shutdown();
  ASSERT_TRUE(m.start(model_).ok());
  const int pid = m.runner_pid();
  const auto before = std::chrono::steady_clock::now();
  m.shutdown();
  // Real time, as no virtual clock is passed. The runner must get almost 3 s to leave by itself
  // before it is killed; the bound allows a little for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2900ms);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(log_.has("app_lib::summary::summary_engine::sidecar|Sidecar didn't exit gracefully, killing"));
  EXPECT_FALSE(m.is_healthy());
  EXPECT_EQ(m.current_model(), std::nullopt);
}

TEST_F(Sidecar, graceful_shutdown_waits_for_the_exchange_in_flight) {
  SidecarManager m(test::runner_program(), 300);
  ASSERT_TRUE(m.start(model_).ok());
  Result<std::string> reply = fail("not yet");
  std::thread exchange([&] { reply = m.send_request(request(3000, model_), 900s); });
  // Without this wait the shutdown could come first, find no active request and stop the runner
  // before the exchange begins.
  ASSERT_TRUE(eventually([&] { return m.active_requests() == 1; }));
  m.graceful_shutdown();
  exchange.join();
  // The reply arrives complete although the shutdown was asked for while it was being generated.
  EXPECT_TRUE(reply.ok()) << reply.error_text();
  EXPECT_EQ(m.runner_pid(), -1);
  EXPECT_TRUE(log_.has("app_lib::summary::summary_engine::sidecar|No active requests, proceeding with shutdown"));
}

TEST_F(Sidecar, the_runner_runs_below_our_priority) {
  SidecarManager m(test::runner_program(), 300);
  ASSERT_TRUE(m.start(model_).ok());
  // `getpriority` may return -1 as a valid priority, so errors can be told only by `errno`, which
  // has to be cleared first.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  const int runner = ::getpriority(PRIO_PROCESS, static_cast<id_t>(m.runner_pid()));
  ASSERT_EQ(errno, 0);
  // A higher number means less priority and 19 is the end of the range: from 0 the runner gets 10,
  // from 12 it gets 19 rather than 22.
  EXPECT_EQ(runner, std::min(own + 10, 19));
  EXPECT_EQ(text_of(m.send_request(request(3, model_), 900s)), "Hello world.");
}

TEST_F(Sidecar, a_program_that_cannot_start_names_its_path) {
  // The quote in the name shows that the message escapes the path: `no"such` appears as `no\"such`
  // between the outer quotes.
  SidecarManager m(dir_ / "no\"such", 300);
  auto started = m.start(model_);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error_text(), "Failed to spawn llama-helper at \"" + (dir_.path() / "no\\\"such").string() + "\"");
  // A failed start must not leave its model recorded as the current one.
  EXPECT_EQ(m.current_model(), std::nullopt);
}

}  // namespace
}  // namespace vl::summary
