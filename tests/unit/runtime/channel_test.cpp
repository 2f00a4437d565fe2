/*
 * Checks a queue between threads: sends from several producers, the blocking, timed and immediate
 * receives, and what close does to each. Closing refuses further sends but leaves queued values to
 * be received; receivers learn of the close only once the queue is drained. Timed receives tell a
 * value, a time-out and a closed channel apart, and can run on a virtual clock.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "eventually.hpp"

namespace vl::rt {
namespace {

using namespace std::chrono_literals;

TEST(Channel, delivers_every_value_from_several_producers_then_reports_closed) {
  Channel<int> channel;
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Each producer sends its own block of numbers, such as 2000 to 3999 for p = 1, so together
      // they cover 0 to 7999 without repeats and a lost or doubled value shows.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(channel.send(p * kPerProducer + i));
    });
  }
  std::vector<int> seen;
  std::thread consumer([&] {
    while (auto value = channel.receive()) seen.push_back(*value);
  });
  for (auto& t : producers) t.join();
  // Closing waits for the producers, as a send after close returns false; the consumer's loop then
  // drains the rest and ends.
  channel.close();
  consumer.join();

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  // The order between producers depends on scheduling, so only the sorted contents can be
  // compared.
  std::sort(seen.begin(), seen.end());
  std::vector<int> expected(seen.size());
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(channel.send(1));
  EXPECT_FALSE(channel.receive().has_value());
  EXPECT_EQ(channel.size(), 0u);
}

TEST(Channel, keeps_values_queued_before_close) {
  Channel<std::string> channel;
  channel.send("a");
  channel.send("b");
  channel.close();
  EXPECT_EQ(channel.size(), 2u);
  EXPECT_EQ(channel.try_receive(), "a");
  auto got = channel.receive_for(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got.value, "b");
  EXPECT_TRUE(channel.receive_for(1s).closed());
  EXPECT_FALSE(channel.try_receive().has_value());
}

TEST(Channel, timed_receive_tells_timeout_from_closed) {
  VirtualClock clock;
  Channel<int> channel;
  auto waiting = std::async(std::launch::async, [&] { return channel.receive_for(10min, clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(9min);
  test::settle();
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "returned before its time-out";
  clock.advance(1min);
  EXPECT_TRUE(waiting.get().timed_out());

  // A closed, drained channel answers at once, without the clock moving.
  channel.close();
  EXPECT_TRUE(channel.receive_for(10min, clock).closed());
}

TEST(Channel, waiting_receivers_wake_on_send_and_on_close) {
  Channel<int> channel;
  // An unbounded time-out must wait, not wrap round into the past and time out at once.
  auto timed = std::async(std::launch::async, [&] { return channel.receive_for(Clock::Duration::max()); });
  test::settle();
  channel.send(7);
  const auto got = timed.get();
  ASSERT_TRUE(got) << "timed out at once";
  EXPECT_EQ(*got.value, 7);

  auto plain = std::async(std::launch::async, [&] { return channel.receive(); });
  test::settle();
  channel.close();
  EXPECT_FALSE(plain.get().has_value());
}

}  // namespace
}  // namespace vl::rt
