/*
 * Runs SystemOpener against small shell scripts that take the place of a desktop's opener, and
 * checks that opening does not wait for the started program, that its exit is reaped and that
 * failures come back as error text. HeldOpener leaves traces in a temporary folder and ends only
 * once its release file appears, so a test decides how long the program lives. The tests watch it
 * from outside through running() and Linux's /proc. The usual order is to open, wait in
 * started_pid(), assert while the script is held, then call release().
 */
#include "support/system_opener.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls every 10 ms on the steady clock, so changes to the wall clock do not matter. The condition
// is tried before the deadline, so one that already holds returns true without sleeping.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A file that cannot be opened gives an empty string, which state_of() relies on when a process
// has no /proc entry.
std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// 'R' running or 'S' sleeping, 'Z' exited and not reaped yet; 0 once reaped (or never there).
char state_of(pid_t pid) {
  const std::string text = text_of("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain ')', so the last one counts: in
  // "12 (a) b) S 1" it is at index 8 and the state letter at 10.
  const auto paren = text.rfind(')');
  // npos has to be tested first, because npos + 2 wraps round to 1 and could pass the size check.
  return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

// An opener program that records its argument and its pid, then runs until `release` exists.
class HeldOpener {
 public:
  HeldOpener() {
    // The order of the script's steps matters: the argument is written before the pid, and the pid
    // file is renamed into place, so once "pid" exists both files are complete. The temporary
    // stream closes at the end of this statement; Linux refuses to execute a file still open for
    // writing.
    std::ofstream(program()) << "#!/bin/sh\n"
                             << "printf '%s\\n' \"$1\" >> '" << (dir_ / "opened").string() << "'\n"
                             << "echo $$ > '" << (dir_ / "pid.tmp").string() << "'\n"
                             << "mv '" << (dir_ / "pid.tmp").string() << "' '" << (dir_ / "pid").string() << "'\n"
                             << "while [ ! -e '" << (dir_ / "release").string() << "' ]; do sleep 0.02; done\n";
    ::chmod(program().c_str(), 0755);
  }
  fs::path program() const { return dir_ / "opener"; }
  std::string opened() const { return text_of(dir_ / "opened"); }
  // Gives -1 when the script has not started in time. Tests that go on to use the pid assert that
  // it is positive first, since waitpid() takes -1 to mean any child.
  pid_t started_pid() const {
    if (!eventually([&] { return fs::exists(dir_ / "pid"); })) return -1;
    return std::stoi(text_of(dir_ / "pid"));
  }
  void release() const { std::ofstream(dir_ / "release") << "go"; }

 private:
  vl::test::TempDir dir_;
};

// Runs `call` on another thread; false when it has not returned within the limit.
template <typename Call>
bool returns_promptly(Call call) {
  // The async policy forces a separate thread; a deferred call would never become ready in
  // wait_for(). The future's destructor joins the call, so references captured by the caller stay
  // valid even after a timeout.
  auto done = std::async(std::launch::async, std::move(call));
  return done.wait_for(10s) == std::future_status::ready;
}

TEST(SystemOpener, open_returns_while_the_opener_runs_and_its_exit_is_reaped) {
  HeldOpener held;
  vl::process::SystemOpener opener(held.program().string());
  // Starts as a failure, so the ok() check below can pass only if open() really assigned its
  // result.
  vl::Status opened = vl::fail("not called");
  ASSERT_TRUE(returns_promptly([&] { opened = opener.open("/home/ann/Team sync"); })) << "open waited for the opener";
  ASSERT_TRUE(opened.ok()) << opened.error_text();

  const pid_t pid = held.started_pid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(state_of(pid), 'Z');
  EXPECT_NE(state_of(pid), 0);
  EXPECT_EQ(opener.running(), 1u);
  // The script records only its first argument, so a target split at the space would show up as
  // "/home/ann/Team".
  EXPECT_EQ(held.opened(), "/home/ann/Team sync\n") << "the target is one argument";

  held.release();
  // Both conditions are needed: the opener's own count has dropped, and the kernel no longer lists
  // the process, not even as a zombie.
  EXPECT_TRUE(eventually([&] { return opener.running() == 0 && state_of(pid) == 0; }))
      << "the ended opener was left a zombie (state " << state_of(pid) << ")";
}

TEST(SystemOpener, destroying_it_with_an_opener_running_returns_and_leaves_the_opener_alone) {
  HeldOpener held;
  auto opener = std::make_unique<vl::process::SystemOpener>(held.program().string());
  ASSERT_TRUE(opener->open("https://example.org/a").ok());
  const pid_t pid = held.started_pid();
  ASSERT_GT(pid, 0);

  ASSERT_TRUE(returns_promptly([&] { opener.reset(); })) << "the destructor waited for the opener";
  EXPECT_NE(state_of(pid), 0) << "the opener was killed";
  EXPECT_NE(state_of(pid), 'Z') << "the opener was killed";

  held.release();
  int status = 0;
  // This blocks until the script ends, so release() must come first. Had something else reaped the
  // child, waitpid() would return -1; exit status 0 then shows that the script ended by itself and
  // not by a signal.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid) << "the opener is still this process's child, unreaped";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SystemOpener, missing_program_fails_with_the_start_error) {
  vl::test::TempDir dir;
  const struct {
    std::string program;
    std::string error;
  } cases[] = {
      {(dir / "absent").string(), "Failed to open folder: Program not found: " + (dir / "absent").string()},
      {"vl-no-such-opener", "Failed to open folder: Program not found: vl-no-such-opener"},
  };
  for (const auto& c : cases) {
    auto opener = std::make_shared<vl::process::SystemOpener>(c.program);
    auto opened = vl::process::open_folder(opener, dir.path());
    ASSERT_FALSE(opened.ok()) << c.program;
    EXPECT_EQ(opened.error_text(), c.error);
    // A failed start must not be counted as a running opener.
    EXPECT_EQ(opener->running(), 0u);
  }
  EXPECT_EQ(vl::process::open_folder(nullptr, dir.path()).error_text(),
            "Failed to open folder: no system opener is registered");
}

// A session without a display has no file manager: a folder is refused before anything starts,
// while a link still goes to the opener (a browser sign-in needs no desktop of its own).
TEST(SystemOpener, without_a_desktop_a_folder_is_refused_and_a_link_still_goes_out) {
  vl::test::TempDir dir;
  HeldOpener held;
  auto opener = std::make_shared<vl::process::SystemOpener>(held.program().string(), false);
  EXPECT_EQ(vl::process::open_folder(opener, dir.path()).error_text(),
            "Failed to open folder: the program runs without a desktop, so there is no file manager to show it in");
  EXPECT_EQ(opener->running(), 0u);
  ASSERT_TRUE(vl::process::open_link(opener, "https://example.org/join").ok());
  EXPECT_GT(held.started_pid(), 0);
  // The script appends to its record, so a folder passed on by the refused call would appear here
  // as an extra line.
  EXPECT_EQ(held.opened(), "https://example.org/join\n");
  held.release();
  EXPECT_TRUE(eventually([&] { return opener->running() == 0; })) << "the opener ended and was reaped";
}

}  // namespace

namespace {

TEST(SystemOpener, a_watched_link_fails_when_the_opener_soon_fails_and_not_while_it_runs) {
  vl::test::TempDir dir;
  const fs::path failing = dir.path() / "no-browser";
  std::ofstream(failing) << "#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n";
  ::chmod(failing.c_str(), 0755);
  auto no_browser = std::make_shared<vl::process::SystemOpener>(failing.string());
  // The 10 s are an upper limit: the script exits with 3 at once, and that status ends up in the
  // error, while its stderr line does not.
  auto refused = vl::process::open_link_watched(no_browser, "https://login.example/auth", 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "Failed to open URL: " + failing.string() + " exited with status 3");

  // A browser that keeps running is taken as opened once the watch is over, and still reaped.
  HeldOpener held;
  auto browser = std::make_shared<vl::process::SystemOpener>(held.program().string());
  // The script is still held when the 100 ms run out, so the call succeeds with one opener
  // running.
  EXPECT_TRUE(vl::process::open_link_watched(browser, "https://login.example/auth", 100ms));
  EXPECT_EQ(browser->running(), 1u);
  held.release();
  EXPECT_TRUE(eventually([&] { return browser->running() == 0; }));
}

}  // namespace
