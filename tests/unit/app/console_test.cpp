/*
 * Drives Console through its show, hide and toggle calls with a fake terminal and a fake log copy,
 * and checks the reply texts together with how often each fake was called. Both fakes write into
 * one Record held by the test, which stays readable after Console has taken ownership of them.
 */
#include "app/console.hpp"

#include <gtest/gtest.h>

namespace vl::app {
namespace {

// Has to be declared before the Console in each test, since the fakes keep a reference to it.
struct Record {
  int opens = 0;
  int closes = 0;
  int copies = 0;
  int stops = 0;
  bool open = false;
  bool terminal_fails = false;
};

class FakeTerminal : public Terminal {
 public:
  explicit FakeTerminal(Record& r) : r_(r) {}
  Status open(const std::filesystem::path&) override {
    // Fails before counting, so opens holds successful opens only and is_open() stays false.
    if (r_.terminal_fails) return fail("no display");
    ++r_.opens;
    r_.open = true;
    return ok();
  }
  bool is_open() override { return r_.open; }
  void close() override {
    ++r_.closes;
    r_.open = false;
  }

 private:
  Record& r_;
};

class FakeCopy : public LogCopy {
 public:
  explicit FakeCopy(Record& r) : r_(r) {}
  Result<std::filesystem::path> start() override {
    ++r_.copies;
    return std::filesystem::path("console.log");
  }
  void stop() override { ++r_.stops; }

 private:
  Record& r_;
};

std::string text(const Result<std::string>& r) { return r ? *r : "error: " + r.error_text(); }

TEST(Console, toggling_from_no_console_allocates_once_then_only_hides) {
  Record r;
  Console console(std::make_unique<FakeTerminal>(r), std::make_unique<FakeCopy>(r));
  EXPECT_EQ(text(console.toggle()), "Console shown");
  EXPECT_EQ(text(console.toggle()), "Console hidden");
  // Toggling a hidden console hides it again; only show() brings it back.
  EXPECT_EQ(text(console.toggle()), "Console hidden");
  EXPECT_EQ(r.copies, 1);
  EXPECT_FALSE(r.open);
  EXPECT_EQ(text(console.show()), "Console shown");
  EXPECT_EQ(text(console.show()), "Console shown");
  EXPECT_EQ(r.opens, 2) << "shown again over the same log, not allocated again";
  EXPECT_EQ(r.copies, 1);
}

TEST(Console, hide_without_console_and_failed_allocation) {
  Record r;
  r.terminal_fails = true;
  Console console(std::make_unique<FakeTerminal>(r), std::make_unique<FakeCopy>(r));
  EXPECT_EQ(text(console.hide()), "error: No console window found");
  EXPECT_EQ(text(console.show()), "error: Failed to allocate console");
  EXPECT_EQ(r.stops, 1) << "a failed allocation leaves the log as it was";
  // The failed show() left no console behind, so toggle() tries to allocate again.
  EXPECT_EQ(text(console.toggle()), "error: Failed to allocate console");
  EXPECT_EQ(text(console.hide()), "error: No console window found");
}

}  // namespace
}  // namespace vl::app
