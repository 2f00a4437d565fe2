// A second launch while the running instance is stopped (or hangs): it cannot hand over its
// arguments, and says so to the person instead of ending with a log line only.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/bridge/running_app.hpp"
#include "shell/single_instance.hpp"

namespace vl::test {
namespace {

// The state letter of /proc/<pid>/task/<tid>/stat.
char state_in(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// 'T' once every thread of the process has stopped, else the letter of one that has not.
char state_of(int pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (const char state = state_in(task.path() / "stat"); state != 'T') return state;
  return ec ? '?' : 'T';
}

bool wait_stopped(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (state_of(pid) != 'T') {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(SecondInstance, a_launch_beside_an_instance_that_does_not_answer_says_so_in_plain_words) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{app.pid()};
  // The signal is taken by each thread in its own time: the launch starts once all have stopped.
  ASSERT_TRUE(wait_stopped(app.pid())) << state_of(app.pid());

  auto command = app.command({});
  command.timeout = std::chrono::seconds(30);
  auto second = process::run(command);
  ASSERT_TRUE(second.ok()) << second.error_text();
  EXPECT_EQ(state_of(app.pid()), 'T') << "the instance went on while the launch ran";
  EXPECT_FALSE(second->timed_out);
  EXPECT_EQ(second->status.code, 1) << second->describe();
  // A line of its own, not only inside a log record.
  EXPECT_NE(("\n" + second->err).find("\n" + std::string(shell::kInstanceNotAnswering) + "\n"), std::string::npos)
      << second->err;
}

}  // namespace
}  // namespace vl::test
