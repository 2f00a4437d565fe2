// A second launch while the running instance is stopped (or hangs): it cannot hand over its
// arguments, and says so to the person instead of ending with a log line only.
#include <signal.h>

#include <gtest/gtest.h>

#include "e2e/bridge/running_app.hpp"
#include "shell/single_instance.hpp"

namespace vl::test {
namespace {

TEST(SecondInstance, a_launch_beside_an_instance_that_does_not_answer_says_so_in_plain_words) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{app.pid()};

  auto command = app.command({});
  command.timeout = std::chrono::seconds(30);
  auto second = process::run(command);
  ASSERT_TRUE(second.ok()) << second.error_text();
  EXPECT_FALSE(second->timed_out);
  EXPECT_EQ(second->status.code, 1) << second->describe();
  // A line of its own, not only inside a log record.
  EXPECT_NE(("\n" + second->err).find("\n" + std::string(shell::kInstanceNotAnswering) + "\n"), std::string::npos)
      << second->err;
}

}  // namespace
}  // namespace vl::test
