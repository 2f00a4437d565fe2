/*
 * Checks how published events become text frames and wait in a queue for each subscriber. publish
 * puts a frame in the queues of the matching streams, an empty window name meaning all of them,
 * and next takes one frame or reports a timeout or a closed stream. Everything runs on the test's
 * thread, mostly with waits of 0ms, so a frame has to be queued by the time publish returns.
 */
#include "shell/event_hub.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <vector>

namespace vl::shell {
namespace {

using namespace std::chrono_literals;

TEST(EventHub, delivers_to_all_or_to_one_window) {
  EventHub hub;
  auto main = *hub.subscribe("main");
  auto pill = *hub.subscribe("dictation-pill");
  hub.publish("", "database-initialized", nullptr);
  hub.publish("dictation-pill", "dictation-level", {{"level", 0.5}});

  std::string frame;
  ASSERT_EQ(main->next(0ms, frame), Subscription::Wait::frame);
  EXPECT_EQ(frame, "event: database-initialized\ndata: null\n\n");
  // The second event was addressed to the pill, so nothing is left for main; the pill below gets
  // both, in the order published.
  EXPECT_EQ(main->next(0ms, frame), Subscription::Wait::timed_out);
  ASSERT_EQ(pill->next(0ms, frame), Subscription::Wait::frame);
  ASSERT_EQ(pill->next(0ms, frame), Subscription::Wait::frame);
  EXPECT_EQ(frame, "event: dictation-level\ndata: {\"level\":0.5}\n\n");
}

TEST(EventHub, close_drains_then_ends_and_refuses_new_streams) {
  EventHub hub;
  auto sub = *hub.subscribe("main");
  hub.publish("", "a", 1);
  hub.close();
  std::string frame;
  // A frame queued before the close is still handed out; only then does the stream report closed.
  EXPECT_EQ(sub->next(1s, frame), Subscription::Wait::frame);
  EXPECT_EQ(sub->next(1s, frame), Subscription::Wait::closed);
  auto refused = hub.subscribe("main");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "Shutting down");
}

TEST(EventHub, a_stream_that_falls_too_far_behind_is_ended_not_thinned) {
  // Dropping its oldest frames would leave a page with a hole it cannot see; ended, the page
  // connects again and reads the current state.
  struct Case {
    const char* name;
    std::size_t frames;
    std::string payload;
  };
  // The first case goes one frame over the count. The second sends just four, but each payload is
  // a quarter of the byte bound and the event line and quotes push the total past it.
  const Case cases[] = {
      {"by frames", EventHub::kMaxQueued + 1, "small"},
      {"by bytes", 4, std::string(EventHub::kMaxQueuedBytes / 4, 'x')},
  };
  for (const auto& c : cases) {
    EventHub hub;
    auto stalled = *hub.subscribe("main");
    auto reading = *hub.subscribe("main");
    auto other = *hub.subscribe("pill");
    std::string frame;
    for (std::size_t i = 0; i < c.frames; ++i) {
      // `reading` is emptied after every publish and never falls behind, `stalled` is never read,
      // and `other` is for a different window, so only `stalled` can hit a bound.
      hub.publish("main", "tick", c.payload);
      ASSERT_EQ(reading->next(0ms, frame), Subscription::Wait::frame) << c.name;
    }
    // Closed comes at once, without the queued frames, unlike the draining after hub.close().
    EXPECT_EQ(stalled->next(0ms, frame), Subscription::Wait::closed) << c.name;
    EXPECT_EQ(hub.size(), 2u) << c.name;
    hub.publish("", "after", nullptr);
    EXPECT_EQ(stalled->next(0ms, frame), Subscription::Wait::closed) << c.name;
    for (const auto& sub : {reading, other}) {
      ASSERT_EQ(sub->next(0ms, frame), Subscription::Wait::frame) << c.name;
      EXPECT_EQ(frame, "event: after\ndata: null\n\n") << c.name;
    }
  }
}

TEST(EventHub, a_lone_frame_larger_than_the_bound_still_goes_out) {
  EventHub hub;
  auto sub = *hub.subscribe("main");
  hub.publish("", "large", std::string(EventHub::kMaxQueuedBytes * 2, 'x'));
  std::string frame;
  ASSERT_EQ(sub->next(0ms, frame), Subscription::Wait::frame);
  EXPECT_GT(frame.size(), EventHub::kMaxQueuedBytes * 2);
  // The stream has to survive the oversized frame and accept another once that one is taken.
  hub.publish("", "next", nullptr);
  EXPECT_EQ(sub->next(0ms, frame), Subscription::Wait::frame);
}

TEST(EventHub, refuses_streams_past_its_limit_until_one_ends) {
  EventHub hub(2);
  auto a = hub.subscribe("main");
  auto b = hub.subscribe("main");
  ASSERT_TRUE(a && b);
  auto c = hub.subscribe("main");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error_text(), "Too many event streams");
  // Ending one stream frees its place at once for the next subscribe.
  hub.unsubscribe(*a);
  EXPECT_TRUE(hub.subscribe("main"));
}

TEST(EventHub, frames_cannot_be_forged_through_names_or_payloads) {
  // A line break in the name, or an empty name, yields no frame at all. In a payload the break is
  // escaped as JSON, so the data stays on one line.
  EXPECT_EQ(sse_frame("a\ndata: x", nullptr), "");
  EXPECT_EQ(sse_frame("", nullptr), "");
  EXPECT_EQ(sse_frame("e", "line1\nline2"), "event: e\ndata: \"line1\\nline2\"\n\n");
}

}  // namespace
}  // namespace vl::shell
