// The bridge's server as a peer sees it on the wire: raw requests over a socket, and the event
// stream over a WebSocket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "shell/bridge.hpp"

namespace vl::shell {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Sends `bytes` on a fresh connection and returns everything the bridge sent until it closed.
std::string exchange(int port, const std::string& bytes) {
  // A failed connect returns text holding no status line, so status_lines gives an empty list and
  // the caller's comparison fails there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return "no connection";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Each recv waits at most ten seconds. A timeout makes it return a negative count, which ends
  // the loop below just as a close by the bridge (zero) does, and whatever has arrived by then is
  // returned.
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::string all;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return all;
}

// Takes the three characters after each nine-character "HTTP/1.1 ", so "HTTP/1.1 200 OK" yields
// "200". The whole text is searched, bodies included, so one entry per answer holds only while no
// body contains that marker.
std::vector<std::string> status_lines(const std::string& answer) {
  std::vector<std::string> lines;
  for (auto at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1))
    lines.push_back(answer.substr(at + 9, 3));
  return lines;
}

// Runs a bridge with one plugin command and a handler that logs each call it gets. `seen`, its
// mutex and `plugins` are declared before `bridge`, so they are destroyed after it and the
// handler's captured `this` still reaches live members while the bridge shuts down.
class BridgeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    plugins.add("store", "get", [](const PluginCall& c) -> Result<nlohmann::json> { return c.args.value("key", ""); });
    bridge.serve_plugins(&plugins);
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a bridge that
    // did not start.
    ASSERT_TRUE(bridge.start().ok());
  }

  // Builds a request head with the bridge's own origin and token. `length` is only declared, so
  // the caller must append exactly that many body bytes. `more` holds whole header lines, each
  // ending in CRLF, because the blank line that ends the head follows it directly.
  std::string head(const std::string& command, std::size_t length, const std::string& more = "") const {
    return "POST /invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) +
           "\r\nOrigin: " + bridge.origin() + "\r\nAuthorization: Bearer " + bridge.token() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n" + more + "\r\n";
  }

  std::vector<std::string> seen;
  std::mutex seen_mutex;
  PluginHost plugins;
  // Logs the command and body under the lock, then answers with the command's name as a JSON
  // string, which lets a test tell from the bytes which answer belongs to which request.
  Bridge bridge{[this](const BridgeCall& call) {
                  std::lock_guard lock(seen_mutex);
                  seen.push_back(call.command + " " + call.body);
                  return BridgeReply{200, "\"" + call.command + "\"", {}};
                },
                BridgeOptions{200ms, 8, 1 << 20}};
};

TEST_F(BridgeWire, pipelined_requests_are_answered_in_order) {
  std::string bytes;
  // Each body is the two bytes "{}", matching the declared length, so the next request starts
  // right after it in the same send.
  for (const char* command : {"first", "second", "third"}) bytes += head(command, 2) + "{}";
  // The last request asks for the connection to be closed, which lets exchange return without
  // running into its receive timeout.
  bytes += "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) + "\r\nConnection: close\r\n\r\n";
  std::string answer = exchange(bridge.port(), bytes);
  EXPECT_EQ(status_lines(answer), (std::vector<std::string>{"200", "200", "200", "200"}));
  auto first = answer.find("\"first\""), second = answer.find("\"second\""), third = answer.find("\"third\"");
  // npos is the largest value, so a missing "first" or "second" already breaks the ordering. A
  // missing "third" would pass as the greatest position, hence the separate check.
  EXPECT_TRUE(first < second && second < third && third != std::string::npos) << answer.substr(0, 400);
  EXPECT_EQ(seen, (std::vector<std::string>{"first {}", "second {}", "third {}"}));
}

TEST_F(BridgeWire, malformed_or_refused_heads_are_answered_and_run_nothing) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge.port()) + "\r\n";
  // Origin and token are valid here, so a refusal has to come from `fields`, which must be whole
  // lines ending in CRLF.
  auto call = [&](const std::string& fields) {
    return "POST /invoke/x HTTP/1.1\r\n" + host + "Origin: " + bridge.origin() + "\r\nAuthorization: Bearer " +
           bridge.token() + "\r\n" + fields + "\r\n";
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  // Each case has one defect. The oversized chunk declares 2 bytes but carries the 7 of {"a":1}.
  // The form and over-limit cases declare 9000 and 300000000 bytes and send none, so their status
  // has to be decided from the head alone.
  const Case cases[] = {
      {"length with letters", call("Content-Length: 2x\r\n") + "{}", "400"},
      {"two lengths", call("Content-Length: 2\r\nContent-Length: 2\r\n") + "{}", "400"},
      {"length and chunked", call("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\n\r\n", "400"},
      {"chunk longer than declared", call("Transfer-Encoding: chunked\r\n") + "2\r\n{\"a\":1}\r\n0\r\n\r\n", "400"},
      {"large form body", call("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9000\r\n"), "415"},
      {"body past the limit", call("Content-Length: 300000000\r\n"), "413"},
      {"huge head", "GET /index.html HTTP/1.1\r\n" + host + "X-Big: " + std::string(100000, 'v') + "\r\n\r\n", "431"},
      {"garbage", "\x01\x02 nothing\r\n\r\n", "400"},
      // Refused on the head, with the body never sent.
      {"tokenless large body", "POST /invoke/x HTTP/1.1\r\n" + host + "Origin: " + bridge.origin() +
                                    "\r\nContent-Length: 900000\r\n\r\n", "401"},
  };
  for (const auto& c : cases) {
    auto lines = status_lines(exchange(bridge.port(), c.bytes));
    // Exactly one status is required: if the bytes left after a refused head, such as the "{}",
    // were answered as a further request, the count would be two.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], c.status) << c.name;
  }
  EXPECT_TRUE(seen.empty());
}

TEST_F(BridgeWire, a_value_nested_past_the_limit_is_refused_on_the_plugin_route) {
  // The text is 2 * depth + 8 bytes long, so depth 100000 gives 200008. The brackets balance,
  // which leaves the depth as the only thing to object to.
  auto deep = [](int depth) { return "{\"key\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
  // %7C is the percent-encoded "|", so the path names the command store|get that SetUp registered.
  std::string answer = exchange(bridge.port(), head("plugin:store%7Cget", deep(100000).size(), "Connection: close\r\n") + deep(100000));
  EXPECT_EQ(status_lines(answer), std::vector<std::string>{"400"});
  EXPECT_NE(answer.find("recursion limit exceeded"), std::string::npos) << answer.substr(0, 300);
  // {"key":"k"} is 11 bytes and the trailing space makes up the declared 12. Whitespace after a
  // JSON value is allowed, so this shallow call succeeds on the same route.
  answer = exchange(bridge.port(), head("plugin:store%7Cget", 12, "Connection: close\r\n") + R"({"key":"k"})" + " ");
  EXPECT_EQ(status_lines(answer), std::vector<std::string>{"200"});
}

// Uses its own bridge because the write timeout has to be short enough to pass several times
// within the test.
TEST(BridgeWireStream, an_event_stream_outlives_the_write_deadline_of_its_head) {
  BridgeOptions options{100ms, 8, 1 << 20};
  options.write_timeout = 300ms;
  Bridge bridge{[](const BridgeCall&) { return BridgeReply{200, "{}", {}}; }, options};
  ASSERT_TRUE(bridge.start().ok());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(bridge.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  const std::string request = "GET /events?window=main HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) +
                              "\r\nAuthorization: Bearer " + bridge.token() + "\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // One second is more than three times the 300ms write timeout, so a deadline left running from
  // the response head would have ended the stream by now.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(bridge.events().size(), 1u) << "the stream is still open";
  bridge.events().publish("", "late", nullptr);
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::string got;
  char chunk[4096];
  // The search comes before recv, so nothing more is read once the event is in; another recv on
  // the open stream could block until the five-second timeout.
  for (ssize_t n; got.find("event: late") == std::string::npos && (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;)
    got.append(chunk, static_cast<std::size_t>(n));
  EXPECT_NE(got.find("event: late\ndata: null\n\n"), std::string::npos) << got;
  // `got` also holds what was sent during the quiet second before the publish, and that has to
  // include a ping.
  EXPECT_NE(got.find(": ping"), std::string::npos) << got;
  ::close(fd);
}

// A blocking WebSocket client for one connection: open must succeed before send or read is used.
// It sends only the Origin with the upgrade, leaving the token to be sent as a message.
class EventSocketClient {
 public:
  // Connects and upgrades; the handshake's error when refused.
  beast::error_code open(int port, const std::string& origin) {
    beast::error_code ec;
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return ec;
    // The decorator edits the upgrade request, so it has to be set before the handshake sends it.
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), "/events/ws?window=main", ec);
    return ec;
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  // The next message, or the error that ended the socket.
  std::string read(beast::error_code& ec) {
    // A new buffer for every call keeps an earlier message out of the result.
    beast::flat_buffer buffer;
    ws_.read(buffer, ec);
    return beast::buffers_to_string(buffer.data());
  }
  // Filled in from the peer's close frame, so it is meaningful once read has reported the socket
  // closed.
  websocket::close_reason reason() const { return ws_.reason(); }

 private:
  // Declared before `ws_`, which is constructed on it and must be destroyed first.
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
  websocket::response_type response_;
};

TEST_F(BridgeWire, the_event_socket_takes_the_token_first_and_carries_the_stream_frames) {
  EventSocketClient client;
  ASSERT_FALSE(client.open(bridge.port(), bridge.origin()));
  client.send(bridge.token());
  beast::error_code ec;
  // Waiting for this greeting comes before counting streams, since the token sent above is handled
  // on the bridge's side in its own time.
  EXPECT_EQ(client.read(ec), ": connected\n\n");
  ASSERT_FALSE(ec);
  ASSERT_EQ(bridge.events().size(), 1u);
  bridge.events().publish("", "recording-state", {{"recording", true}});
  bridge.events().publish("other-window", "ignored", nullptr);
  std::string got;
  while (got.find("\n\n") == std::string::npos && !ec) got += client.read(ec);
  EXPECT_EQ(got, "event: recording-state\ndata: {\"recording\":true}\n\n");
  bridge.stop();
  client.read(ec);
  EXPECT_TRUE(ec);
}

TEST_F(BridgeWire, the_event_socket_is_refused_a_wrong_token_and_a_foreign_origin) {
  EventSocketClient wrong;
  // The upgrade itself succeeds with a wrong token to follow; the refusal arrives later, as a
  // close frame with the policy code.
  ASSERT_FALSE(wrong.open(bridge.port(), bridge.origin()));
  wrong.send(std::string(64, 'a'));
  beast::error_code ec;
  wrong.read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(wrong.reason().code, websocket::close_code::policy_error);
  EXPECT_EQ(bridge.events().size(), 0u);

  EventSocketClient foreign;
  EXPECT_TRUE(foreign.open(bridge.port(), "http://evil.example"));
  // `origin` is either a whole header line with its CRLF or empty, which leaves the header out.
  // The raw request shows the status, which open reports only as a handshake error; a missing
  // Origin gets the same 403 as a foreign one.
  auto upgrade = [&](const std::string& origin) {
    return "GET /events/ws?window=main HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + origin + "\r\n";
  };
  EXPECT_EQ(status_lines(exchange(bridge.port(), upgrade("Origin: http://evil.example\r\n"))), std::vector<std::string>{"403"});
  EXPECT_EQ(status_lines(exchange(bridge.port(), upgrade(""))), std::vector<std::string>{"403"});
}

}  // namespace
}  // namespace vl::shell
