#pragma once
// An HTTP server on 127.0.0.1 for tests: register handlers on server(), then start(); it listens
// on a free port on its own thread and is stopped and joined by the destructor. Handlers run on
// the server's worker threads. Include <httplib.h> in the test to write handlers.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace vl::test {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Binds a free port and returns once the server accepts requests. Call once.
  void start();
  // Stops accepting and waits for running handlers; the destructor does it too.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "") const;

  // For handlers that stall on purpose: sleeps up to d, returning false early once stop() began.
  bool pause(std::chrono::milliseconds d) const;
  bool stopping() const;

 private:
  struct Stopping;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<Stopping> stopping_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace vl::test
