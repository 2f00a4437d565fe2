/*
 * Drives the status hub through recording hooks and checks what it reports, in which order, and
 * when its level tasks stop. Errors and cancels are compared as one full call list. Level tasks
 * run in the background, so those checks wait on the recorder's condition variable or poll the
 * hub's task count. A task is started with a generation and a take number, and goes on while both
 * are current and the active hook returns true.
 */
#include "dictation/state.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::dictation {
namespace {

// Every hook call of the hub, in order, as one line each.
struct HubRecorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::atomic<bool> active{false};
  int levels = 0;

  // Hooks may be called from a level task while the test thread reads, so the count and the list
  // change under one lock. The "level " prefix written by emit_to is what makes a line count as a
  // level.
  void add(std::string line) {
    std::lock_guard lock(mutex);
    if (line.starts_with("level ")) ++levels;
    calls.push_back(std::move(line));
    changed.notify_all();
  }
  int level_count() {
    std::lock_guard lock(mutex);
    return levels;
  }
  bool wait_levels(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return levels >= n; });
  }
  DictationReportHooks hooks() {
    DictationReportHooks h;
    h.emit_all = [this](std::string_view event, const nlohmann::json& payload) {
      add(std::string(event) + " " + payload.dump());
    };
    h.emit_to = [this](std::string_view window, std::string_view event, const nlohmann::json& payload) {
      add("level " + std::string(window) + " " + std::string(event) + " " + payload.dump());
    };
    h.set_cancel_key = [this](bool bind) { add(bind ? "cancel key on" : "cancel key off"); };
    h.cancel_session = [this] { add("session cancelled"); };
    h.set_tray_tooltip = [this](bool listening) { add(listening ? "tray listening" : "tray idle"); };
    h.show_pill = [this] { add("pill shown"); };
    h.hide_pill = [this] { add("pill hidden"); };
    h.active = [this] { return active.load(); };
    // 0.25 is exact in binary, so the dumped JSON reads 0.25 with no rounding digits.
    h.level = [] { return 0.25F; };
    return h;
  }
};

TEST(DictationStatusHub, reports_in_the_order_the_windows_expect) {
  HubRecorder rec;
  DictationStatusHub hub;
  hub.connect(rec.hooks());
  EXPECT_EQ(hub.status().dump(), R"({"state":"idle"})");

  hub.emit_dictation_error("");
  // An empty message is still an error state. The JSON library sorts object keys, so "message"
  // comes before "state".
  EXPECT_EQ(hub.status().dump(), R"({"message":"","state":"error"})");
  hub.emit_dictation_cancelled();
  EXPECT_EQ(hub.generation.load(), 1u);
  EXPECT_EQ(hub.status().dump(), R"({"state":"idle"})");

  const std::vector<std::string> expected = {
      "cancel key off",
      R"(dictation-status {"message":"","state":"error"})",
      "pill shown",
      R"(dictation-error "")",
      "cancel key off",
      "session cancelled",
      "tray idle",
      "pill hidden",
      R"(dictation-status {"state":"idle"})",
      "dictation-cancelled null",
  };
  EXPECT_EQ(rec.calls, expected);
}

// Polls up to 2000 times with 5 ms pauses, about 10 seconds, because a task notices its end at its
// next check and not at once.
bool wait_for_tasks(const DictationStatusHub& hub, int n) {
  for (int i = 0; i < 2000; ++i) {
    if (hub.running_level_tasks() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(DictationStatusHub, a_level_task_ends_with_its_take) {
  // The recorder is declared before the hub and so destroyed after it; the hooks hold a pointer to
  // it.
  HubRecorder rec;
  DictationStatusHub hub;
  hub.connect(rec.hooks());
  rec.active = true;

  // A take that is not listening sends nothing.
  hub.take_id = 1;
  hub.start_dictation_level_task(0, 0);

  hub.start_dictation_level_task(0, 1);
  ASSERT_TRUE(rec.wait_levels(2));
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.calls.front(), "level dictation-pill dictation-level 0.25");
  }

  // A new take: the old task ends at its next check, only the new one goes on.
  hub.take_id = 2;
  hub.start_dictation_level_task(0, 2);
  EXPECT_TRUE(wait_for_tasks(hub, 1));
  // Counted once a single task is left, so two further levels show that the remaining task still
  // sends.
  const int before = rec.level_count();
  EXPECT_TRUE(rec.wait_levels(before + 2));

  // A cancel ends it by itself, as does a take that stops listening.
  hub.emit_dictation_cancelled();
  EXPECT_TRUE(wait_for_tasks(hub, 0));
  // The cancel raised the generation to 1, so the new task must be started with 1 although the
  // take is still 2.
  hub.start_dictation_level_task(1, 2);
  EXPECT_TRUE(rec.wait_levels(rec.level_count() + 1));
  rec.active = false;
  EXPECT_TRUE(wait_for_tasks(hub, 0));
}

}  // namespace
}  // namespace vl::dictation
