#include "app/run.hpp"

#include <csignal>
#include <cstdlib>

#include "support/log.hpp"

namespace vl::app {

int run() {
  // Until the window shell exists the process only waits for a termination signal.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
  log::info("app_lib", "Received signal {}; exiting", received);
  return EXIT_SUCCESS;
}

}  // namespace vl::app
