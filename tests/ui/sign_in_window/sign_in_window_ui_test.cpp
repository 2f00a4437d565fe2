// The in-app sign-in through the toolkit's own window: the real WebKit window walks the test
// realm's pages (whose login page answers by itself), its navigation rule catches the redirect
// to vantiro://auth/callback, and the code is good at the realm; closing the window cancels.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fakes/login_realm.hpp"
#include "shell/app.hpp"
#include "shell/desktop.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "vantiro/sign_in_window.hpp"

namespace vl::vantiro {
namespace {

using namespace std::chrono_literals;

TEST(GtkSignInWindow, follows_the_realms_pages_and_catches_the_redirect_and_a_close_cancels) {
  ASSERT_TRUE(shell::display_available());
  auto desktop = shell::load_desktop({});
  ASSERT_TRUE(desktop) << desktop.error_text();
  auto loop = (*desktop)->create_loop({});
  ASSERT_TRUE(loop);
  auto windows = (*desktop)->navigating_windows();
  ASSERT_TRUE(windows);

  auto realm = test::LoginRealm::start({"--auto-allow"});
  ASSERT_TRUE(realm) << realm.error_text();
  test::ScopedEnv login("VANTIRO_LOGIN_BASE_URL", (*realm)->origin());
  shell::App app;
  app.manage<shell::NavigatingWindows>(windows);

  // Takes connections and never answers them.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t size = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string silent_origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  test::LogCapture logs;
  Result<WindowSignIn> signed_in = fail("not run");
  Result<std::string> access = fail("not run");
  bool gone_after = false;
  Result<WindowSignIn> closed = fail("not run");
  std::jthread worker([&] {
    signed_in = sign_in_with_window(app);
    gone_after = !windows->exists("vantiro-login");
    if (signed_in) access = exchange_sign_in_code(signed_in->code, signed_in->verifier);

    // A second sign-in, at a realm that never answers, whose window the person closes.
    test::ScopedEnv silent_login("VANTIRO_LOGIN_BASE_URL", silent_origin);
    std::jthread person([&] {
      while (!windows->exists("vantiro-login")) std::this_thread::sleep_for(20ms);
      (void)windows->close("vantiro-login");
    });
    closed = sign_in_with_window(app);
    loop->quit(0);
  });
  loop->run();
  worker.join();

  ::close(silent);
  ASSERT_TRUE(signed_in) << signed_in.error_text() << "\n" << logs.text();
  EXPECT_FALSE(signed_in->code.empty());
  EXPECT_TRUE(gone_after) << "the window is destroyed once the redirect is caught";
  ASSERT_TRUE(access) << access.error_text();
  EXPECT_FALSE(access->empty());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error_text(), "Sign-in was cancelled");
}

}  // namespace
}  // namespace vl::vantiro
