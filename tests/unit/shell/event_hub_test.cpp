#include "shell/event_hub.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vl::shell {
namespace {

using namespace std::chrono_literals;

TEST(EventHub, delivers_to_all_or_to_one_window) {
  EventHub hub;
  auto main = hub.subscribe("main");
  auto pill = hub.subscribe("dictation-pill");
  hub.publish("", "database-initialized", nullptr);
  hub.publish("dictation-pill", "dictation-level", {{"level", 0.5}});

  std::string frame;
  ASSERT_EQ(main->next(0ms, frame), Subscription::Wait::frame);
  EXPECT_EQ(frame, "event: database-initialized\ndata: null\n\n");
  EXPECT_EQ(main->next(0ms, frame), Subscription::Wait::timed_out);
  ASSERT_EQ(pill->next(0ms, frame), Subscription::Wait::frame);
  ASSERT_EQ(pill->next(0ms, frame), Subscription::Wait::frame);
  EXPECT_EQ(frame, "event: dictation-level\ndata: {\"level\":0.5}\n\n");
}

TEST(EventHub, close_drains_then_ends_and_refuses_new_streams) {
  EventHub hub;
  auto sub = hub.subscribe("main");
  hub.publish("", "a", 1);
  hub.close();
  std::string frame;
  EXPECT_EQ(sub->next(1s, frame), Subscription::Wait::frame);
  EXPECT_EQ(sub->next(1s, frame), Subscription::Wait::closed);
  EXPECT_EQ(hub.subscribe("main"), nullptr);
}

TEST(EventHub, a_stalled_stream_keeps_only_the_newest_frames) {
  EventHub hub;
  auto sub = hub.subscribe("main");
  for (std::size_t i = 0; i < EventHub::kMaxQueued + 5; ++i) hub.publish("", "tick", i);
  std::string frame;
  ASSERT_EQ(sub->next(0ms, frame), Subscription::Wait::frame);
  EXPECT_EQ(frame, "event: tick\ndata: 5\n\n");
}

TEST(EventHub, frames_cannot_be_forged_through_names_or_payloads) {
  EXPECT_EQ(sse_frame("a\ndata: x", nullptr), "");
  EXPECT_EQ(sse_frame("", nullptr), "");
  EXPECT_EQ(sse_frame("e", "line1\nline2"), "event: e\ndata: \"line1\\nline2\"\n\n");
}

}  // namespace
}  // namespace vl::shell
