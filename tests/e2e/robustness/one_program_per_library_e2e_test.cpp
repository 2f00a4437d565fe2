// One program per library and per runtime folder: two launches at the same moment leave exactly
// one running, whichever folders they share, and a launch on a library held by a program it
// cannot reach says so and ends without touching the library.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "e2e/bridge/running_app.hpp"
#include "support/file_lock.hpp"

namespace vl::test {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

void make_folders(const fsys::path& root) {
  for (const char* d : {"run", "data", "config", "home", "appdata"}) fsys::create_directories(root / d);
}

void replace_env(process::Command& command, const std::string& name, const std::string& value) {
  for (auto& [key, set] : command.env_set)
    if (key == name) set = value;
}

TEST(OneProgramPerLibrary, two_launches_at_the_same_moment_leave_exactly_one_running) {
  struct Variant {
    const char* name;
    bool same_runtime;
    bool same_library;
  };
  const Variant variants[] = {{"the same folders", true, true},
                              {"one runtime folder, two libraries", true, false},
                              {"one library, two runtime folders", false, true}};
  for (const auto& variant : variants) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::string(variant.name) + ", round " + std::to_string(round));
      TempDir a, b;
      make_folders(a.path());
      make_folders(b.path());
      auto first = RunningApp::command_in(a.path(), {}, {});
      auto second = first;
      if (!variant.same_runtime) replace_env(second, "XDG_RUNTIME_DIR", (b / "run").string());
      if (!variant.same_library) replace_env(second, "VANTIRO_DATA_DIR", (b / "appdata").string());
      std::unique_ptr<process::Child> children[2];
      auto one = process::Child::spawn(first);
      auto two = process::Child::spawn(second);
      ASSERT_TRUE(one.ok() && two.ok());
      children[0] = std::move(one).value();
      children[1] = std::move(two).value();
      const fsys::path runtimes[2] = {a / "run", variant.same_runtime ? a / "run" : b / "run"};

      // Until one has ended and the other has its bridge up.
      int ended = -1;
      const auto deadline = std::chrono::steady_clock::now() + 60s * kStallFactor;
      while (std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 2 && ended < 0; ++i)
          if (!children[i]->is_running()) ended = i;
        if (ended >= 0 && fsys::exists(runtimes[1 - ended] / "vantiro-log" / "bridge.json")) break;
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_GE(ended, 0) << "both stayed";
      EXPECT_TRUE(children[1 - ended]->is_running()) << "both ended";
      auto status = children[ended]->wait(20s);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->code, 0) << "the later one handed over";
      children[1 - ended]->terminate();
      EXPECT_TRUE(children[1 - ended]->wait(30s).has_value());
    }
  }
}

TEST(OneProgramPerLibrary, a_launch_on_a_library_held_by_a_program_it_cannot_reach_says_so_and_touches_nothing) {
  TempDir root;
  make_folders(root.path());
  const fsys::path data = root / "appdata";
  // What a start would read or clean: a library file, and a meeting folder of a recording that
  // just began in the recordings folder.
  std::ofstream(data / "meeting_minutes.sqlite") << "not opened";
  const fsys::path just_begun = root / "home" / "Music" / "vantiro-log-recordings" / "Standup_2026-01-05_10-00";
  fsys::create_directories(just_begun);
  auto listing = [&] {
    std::map<std::string, std::uintmax_t> out;
    // The runtime folder aside: the launch prepares it before it looks at the library.
    for (const char* folder : {"appdata", "home", "config", "data"})
      for (const auto& entry : fsys::recursive_directory_iterator(root / folder))
        out[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
    return out;
  };
  // Held by a process whose instance cannot be reached: its lock names no socket.
  auto held = fs::FileLock::try_take(data / "library.lock");
  ASSERT_TRUE(held.ok() && held->has_value());
  const auto before = listing();

  auto command = RunningApp::command_in(root.path(), {}, {});
  command.timeout = 60s * kStallFactor;
  auto launched = process::run(command);
  ASSERT_TRUE(launched.ok()) << launched.error_text();
  EXPECT_FALSE(launched->timed_out);
  EXPECT_EQ(launched->status.code, 1) << launched->describe();
  EXPECT_NE(("\n" + launched->err).find("\nvantiro log is already running with this library\n"), std::string::npos)
      << launched->err;
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace vl::test
