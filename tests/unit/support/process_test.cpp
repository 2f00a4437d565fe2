/*
 * Runs real programs to test the process layer. One half uses run, which feeds input, collects
 * output and returns when the child has ended, timed out or been cancelled; the other uses Child,
 * which stays open for a conversation over its pipes. Many cases guard against hanging, so they
 * use children that sleep far longer than the test would tolerate and measure the time taken. The
 * helpers look into /proc, which ties these tests to Linux.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using vl::process::Command;

// The script is one argument of sh -c, so it needs no quoting beyond that of the shell itself.
Command sh(const std::string& script) { return Command{.program = "sh", .args = {"-c", script}}; }

// A process counts as gone once it no longer exists or is a zombie nobody reaped yet.
bool alive(pid_t pid) {
  // A process that no longer exists has no such file; the text then stays empty and the search for
  // the parenthesis below fails, which counts as not alive.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may contain one itself, so the last one is taken.
  // In "42 (a) b) S 1" the state letter S is two places after it.
  const auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  const char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

// Polls, because a process that is not our direct child cannot be waited for. Gives false once the
// limit has passed with the process still alive.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Returns exactly size bytes. The numbered lines make lost or swapped pieces show up in a
// comparison; the last line may be cut short.
std::string big_text(size_t size) {
  std::string text;
  text.reserve(size);
  for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(size);
  return text;
}

TEST(Process, large_input_and_both_outputs_do_not_deadlock) {
  // tee writes every byte to both pipes while we are still feeding it: a reader that serves one
  // stream at a time would hang here.
  const std::string input = big_text(1 << 20);
  Command command{.program = "tee", .args = {"/dev/stderr"}};
  command.stdin_data = input;
  auto output = vl::process::run(command);
  ASSERT_TRUE(output.ok()) << output.error_text();
  EXPECT_TRUE(output->success()) << output->describe();
  EXPECT_EQ(output->out.size(), input.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print the whole megabyte.
  EXPECT_TRUE(output->out == input);
  EXPECT_TRUE(output->err == input);
}

TEST(Process, reports_exit_codes_and_signals) {
  // A child ended by a signal has no exit code and reports -1; one that exits by itself reports
  // signal 0. In the last script $$ is the shell's own process id, so it kills itself.
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, "exited with status 0"},
      {"exit 3", 3, 0, "exited with status 3"},
      {"kill -9 $$", -1, 9, "killed by signal 9"},
  };
  for (const auto& c : cases) {
    auto output = vl::process::run(sh(c.script));
    ASSERT_TRUE(output.ok()) << output.error_text();
    EXPECT_EQ(output->status.code, c.code) << c.script;
    EXPECT_EQ(output->status.signal, c.signal) << c.script;
    EXPECT_EQ(output->describe(), c.text) << c.script;
    EXPECT_EQ(output->success(), c.code == 0) << c.script;
  }
}

TEST(Process, child_that_never_exits_is_killed_at_timeout) {
  Command command{.program = "sleep", .args = {"60"}};
  command.timeout = 200ms;
  const auto began = std::chrono::steady_clock::now();
  auto output = vl::process::run(command);
  ASSERT_TRUE(output.ok()) << output.error_text();
  // The bound is generous for slow machines yet well below the 60 seconds of the sleep, so waiting
  // for the child to finish would still fail.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_TRUE(output->timed_out);
  EXPECT_FALSE(output->success());
  // SIGTERM is sent first and is enough for sleep. The description names the timeout, not the
  // signal it led to.
  EXPECT_EQ(output->status.signal, SIGTERM);
  EXPECT_EQ(output->describe(), "timed out");
}

TEST(Process, timeout_kill_reaches_grandchildren_that_ignore_sigterm) {
  // An ignored signal stays ignored in child processes, so the trap covers the sleep as well. The
  // shell prints the sleep's process id and waits, which keeps both alive until the kill.
  Command command = sh("trap '' TERM; sleep 60 & echo $!; wait");
  command.timeout = 300ms;
  // SIGTERM at 300 ms has no effect here; SIGKILL has to follow 200 ms later.
  command.kill_grace = 200ms;
  auto output = vl::process::run(command);
  ASSERT_TRUE(output.ok()) << output.error_text();
  EXPECT_TRUE(output->timed_out);
  EXPECT_EQ(output->status.signal, SIGKILL);
  // The output is the id and a line end, at which stoi stops.
  const pid_t grandchild = std::stoi(output->out);
  EXPECT_TRUE(gone_within(grandchild, 5s));
}

TEST(Process, cancel_stops_the_child) {
  // Atomic because the canceller thread sets it while run keeps asking for it.
  std::atomic<bool> stop{false};
  Command command{.program = "sleep", .args = {"60"}};
  command.cancelled = [&] { return stop.load(); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  auto output = vl::process::run(command);
  // Joined before any ASSERT can leave the test: destroying a thread that is still joinable ends
  // the whole program.
  canceller.join();
  ASSERT_TRUE(output.ok()) << output.error_text();
  EXPECT_TRUE(output->cancelled);
  EXPECT_FALSE(output->success());
  EXPECT_EQ(output->describe(), "was cancelled");
}

TEST(Process, returns_when_child_exits_though_a_detached_grandchild_keeps_its_output) {
  const auto began = std::chrono::steady_clock::now();
  // The background sleep inherits the shell's output pipe and holds it open for 30 seconds.
  // Waiting for the end of output instead of the end of the child would take that long.
  auto output = vl::process::run(sh("sleep 30 & echo $!"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_TRUE(output.ok()) << output.error_text();
  EXPECT_TRUE(output->success());
  // The sleep outlives the run, so its id is needed to end it here.
  const pid_t grandchild = std::stoi(output->out);
  ::kill(grandchild, SIGKILL);
}

TEST(Process, missing_program_is_a_clear_error) {
  // A bare name is searched for, one with a slash is a path and the last is empty; all three must
  // give the same error code.
  for (const std::string name : {"vl-no-such-program", "./vl-no-such-program", ""}) {
    auto output = vl::process::run(Command{.program = name});
    ASSERT_FALSE(output.ok()) << name;
    EXPECT_EQ(output.error().code, vl::process::kNotFound) << name;
    EXPECT_NE(output.error_text().find("Program not found"), std::string::npos) << output.error_text();
  }
}

TEST(Process, find_program_never_searches_the_working_folder) {
  vl::test::TempDir dir;
  const auto tool = dir / "vl-local-tool";
  std::ofstream(tool) << "#!/bin/sh\necho local\n";
  ::chmod(tool.c_str(), 0755);
  const auto previous = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back before the second half.
  std::filesystem::current_path(dir.path());
  {
    // An empty PATH entry traditionally means the working folder, just like the dot. The tool lies
    // there and is executable, so honouring either entry would find it.
    vl::test::ScopedEnv path("PATH", ":.:relative");
    EXPECT_FALSE(vl::process::find_program("vl-local-tool").ok());
  }
  std::filesystem::current_path(previous);

  // The same tool is found once its folder is listed by absolute path, and the missing folder
  // before it is passed over. The script still runs with this PATH because echo is built into the
  // shell.
  vl::test::ScopedEnv path("PATH", "/nonexistent:" + dir.path().string());
  auto found = vl::process::find_program("vl-local-tool");
  ASSERT_TRUE(found.ok()) << found.error_text();
  EXPECT_EQ(*found, tool);
  auto output = vl::process::run(Command{.program = "vl-local-tool"});
  ASSERT_TRUE(output.ok()) << output.error_text();
  EXPECT_EQ(output->out, "local\n");
}

TEST(Process, line_callback_splits_on_every_line_end) {
  std::vector<std::string> lines;
  // Covers a line feed, a CRLF pair that must count as one line end, a lone carriage return, an
  // empty line and a last line without any end.
  Command command = sh("printf 'a\\nb\\r\\nc\\rd\\n\\nlast'");
  command.on_stdout_line = [&](std::string_view line) { lines.emplace_back(line); };
  auto output = vl::process::run(command);
  ASSERT_TRUE(output.ok()) << output.error_text();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d", "", "last"}));
  // Lines handed to the callback are not collected in the output as well.
  EXPECT_TRUE(output->out.empty());
}

TEST(Process, applies_working_folder_and_environment_changes) {
  vl::test::TempDir dir;
  vl::test::ScopedEnv drop("VL_TEST_DROPPED", "still here");
  vl::test::ScopedEnv replace("VL_TEST_REPLACED", "old");
  // The form with a dash prints "unset" only if the variable does not exist; an empty one would
  // print nothing, so real removal is told apart from clearing.
  Command command = sh("pwd; echo \"$VL_TEST_ADDED|$VL_TEST_REPLACED|${VL_TEST_DROPPED-unset}\"");
  command.working_dir = dir.path();
  command.env_set = {{"VL_TEST_ADDED", "a b"}, {"VL_TEST_REPLACED", "new"}};
  command.env_remove = {"VL_TEST_DROPPED"};
  auto output = vl::process::run(command);
  ASSERT_TRUE(output.ok()) << output.error_text();
  // canonical resolves links in the temporary path, to match the folder that pwd reports.
  EXPECT_EQ(output->out, std::filesystem::canonical(dir.path()).string() + "\na b|new|unset\n");

  // A missing folder must come back as an error that names it, not as a child that ran elsewhere.
  command.working_dir = dir / "missing";
  auto missing = vl::process::run(command);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error_text().find("missing"), std::string::npos) << missing.error_text();
}

TEST(Process, child_gets_no_inherited_descriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are the standard streams, so the opened one must lie above them for the check
  // on the child to mean anything.
  ASSERT_GE(leaked, 3);
  auto output = vl::process::run(sh("ls /proc/$$/fd"));
  ::close(leaked);
  ASSERT_TRUE(output.ok()) << output.error_text();
  std::istringstream fds(output->out);
  std::string fd;
  while (fds >> fd) EXPECT_LT(std::stoi(fd), 3) << output->out;
}

TEST(Process, child_that_stops_reading_does_not_kill_us_with_sigpipe) {
  // The test runner may have inherited an ignored SIGPIPE, which would hide the fault.
  struct sigaction fatal {}, previous {};
  // With the default action, one write to a pipe without a reader would end the test program
  // instead of returning an error.
  fatal.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &fatal, &previous);
  Command command{.program = "true"};
  // true exits without reading and 4 MiB cannot fit into the pipe, so the feeding is sure to meet
  // a closed end. Unread input does not make the run a failure.
  command.stdin_data = big_text(4 << 20);
  auto output = vl::process::run(command);
  ASSERT_TRUE(output.ok()) << output.error_text();
  EXPECT_TRUE(output->success());

  auto child = vl::process::Child::spawn(Command{.program = "true"});
  ASSERT_TRUE(child.ok()) << child.error_text();
  // Waiting for the exit first makes sure nobody can read any more, so the write below must report
  // an error.
  ASSERT_TRUE((*child)->wait(5s).has_value());
  EXPECT_FALSE((*child)->write(big_text(1 << 20)).ok());
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(Child, speaks_a_line_protocol_with_cat) {
  auto spawned = vl::process::Child::spawn(Command{.program = "cat"});
  ASSERT_TRUE(spawned.ok()) << spawned.error_text();
  auto& child = **spawned;
  EXPECT_TRUE(child.is_running());

  ASSERT_TRUE(child.write_line("{\"type\":\"ping\"}").ok());
  // Two pieces in one write: a complete line and the start of another.
  ASSERT_TRUE(child.write("two\nthr").ok());
  auto first = child.read_line(5s);
  ASSERT_TRUE(first.ok()) << first.error_text();
  EXPECT_EQ(*first, "{\"type\":\"ping\"}");
  EXPECT_EQ(child.read_line(5s).value_or(""), "two");

  auto waiting = child.read_line(50ms);  // "thr" has no line end yet
  ASSERT_FALSE(waiting.ok());
  // A timeout must not discard what has arrived: "thr" stays buffered, and the "ee" sent next
  // completes it to "three".
  EXPECT_EQ(waiting.error().code, vl::process::kTimedOut);
  ASSERT_TRUE(child.write_line("ee").ok());
  EXPECT_EQ(child.read_line(5s).value_or(""), "three");

  ASSERT_TRUE(child.write("tail").ok());
  // Closing its input lets cat finish. The unfinished "tail" is then delivered as a last line, and
  // only the read after it reports the end of output.
  child.close_stdin();
  EXPECT_EQ(child.read_line(5s).value_or(""), "tail");
  auto end = child.read_line(5s);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().code, vl::process::kEndOfOutput);
  auto status = child.wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  EXPECT_FALSE(child.is_running());
}

TEST(Child, terminate_and_destruction_end_the_child) {
  auto spawned = vl::process::Child::spawn(Command{.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(spawned.ok()) << spawned.error_text();
  // No value means still running; a wait that runs out leaves the child alone.
  EXPECT_FALSE((*spawned)->wait(50ms).has_value());
  (*spawned)->terminate();
  auto status = (*spawned)->wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM);

  auto other = vl::process::Child::spawn(Command{.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(other.ok()) << other.error_text();
  const pid_t pid = (*other)->pid();
  // Resets the owning pointer, not the result around it, and so destroys the Child. The check that
  // follows does not poll, so the process must be dead by the time the destructor returns.
  other->reset();
  EXPECT_FALSE(alive(pid));
}

TEST(Child, captured_stderr_is_read_apart_from_stdout) {
  auto spawned = vl::process::Child::spawn(sh("echo out; echo err >&2"), {.capture_stderr = true});
  ASSERT_TRUE(spawned.ok()) << spawned.error_text();
  // Read in the opposite order to the writing: a line waiting on one stream must neither block the
  // other nor turn up in it.
  EXPECT_EQ((*spawned)->read_stderr_line(5s).value_or(""), "err");
  EXPECT_EQ((*spawned)->read_line(5s).value_or(""), "out");
}

}  // namespace
