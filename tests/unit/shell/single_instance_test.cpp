/*
 * Exercises SingleInstance::claim over real Unix sockets in a temporary folder. A claim either
 * returns a guard, which makes the caller the listening instance, or reports that its arguments
 * were forwarded to the one already listening. The tests cover the plain hand-over, a leftover
 * socket file, and two launches racing for the same path.
 */
#include "shell/single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "support/test_env.hpp"

namespace vl::shell {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, second_launch_hands_its_arguments_to_the_first) {
  test::TempDir dir;
  auto socket = dir / "instance.sock";
  // The callback fulfils this promise, so it has to outlive the first claim; being declared
  // earlier, it is destroyed later.
  std::promise<std::pair<std::vector<std::string>, std::string>> got;
  auto first = SingleInstance::claim(socket, {"vantiro_log"}, "/", [&](std::vector<std::string> args, std::string cwd) {
    got.set_value({std::move(args), std::move(cwd)});
  });
  ASSERT_TRUE(first.ok()) << first.error_text();
  ASSERT_TRUE(first->guard);
  EXPECT_FALSE(first->forwarded);

  // Needs no callback, because this launch is expected to forward its arguments and not to listen.
  auto second = SingleInstance::claim(socket, {"vantiro_log", "/tmp/a file.m4a"}, "/home/x", nullptr);
  ASSERT_TRUE(second.ok()) << second.error_text();
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->guard);

  auto future = got.get_future();
  // The wait is bounded, so a lost message fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto [args, cwd] = future.get();
  EXPECT_EQ(args, (std::vector<std::string>{"vantiro_log", "/tmp/a file.m4a"}));
  EXPECT_EQ(cwd, "/home/x");
}

TEST(SingleInstance, stale_socket_of_a_dead_instance_is_replaced) {
  test::TempDir dir;
  auto socket = dir / "instance.sock";
  {
    // A socket file nobody listens on, as a crashed instance leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    // Binding creates the file, and closing the descriptor does not remove it. The path therefore
    // exists but refuses connections, and the claim must take it over instead of failing or
    // forwarding.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto claim = SingleInstance::claim(socket, {"vantiro_log"}, "/", nullptr);
  ASSERT_TRUE(claim.ok()) << claim.error_text();
  EXPECT_TRUE(claim->guard);
  claim->guard.reset();
  EXPECT_FALSE(std::filesystem::exists(socket)) << "the guard removes its socket";
}

// Replacing a stale socket and binding a new one are separate steps, so two launches could each
// believe they won. Fifty rounds give that narrow window more chances to show.
TEST(SingleInstance, two_claims_at_the_same_moment_leave_exactly_one_listening) {
  for (int round = 0; round < 50; ++round) {
    test::TempDir dir;
    auto socket = dir / "instance.sock";
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    auto launch = [&] {
      // Both threads wait on the same future, so their claims start as close together as possible.
      ready.wait();
      return SingleInstance::claim(socket, {"vantiro_log"}, "/", [](std::vector<std::string>, std::string) {});
    };
    auto one = std::async(std::launch::async, launch);
    auto two = std::async(std::launch::async, launch);
    go.set_value();
    auto first = one.get();
    auto second = two.get();
    ASSERT_TRUE(first.ok()) << first.error_text();
    ASSERT_TRUE(second.ok()) << second.error_text();
    // The results of both claims are still held here, so the winner's guard is alive while the two
    // are compared. One guard and one forwarded launch is the sole accepted outcome.
    EXPECT_EQ((first->guard != nullptr) + (second->guard != nullptr), 1) << "round " << round;
    EXPECT_NE(first->forwarded, second->forwarded) << "round " << round;
  }
}

}  // namespace
}  // namespace vl::shell
