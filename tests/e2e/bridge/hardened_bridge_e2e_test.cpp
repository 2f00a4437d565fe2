// The bridge of the running program against what any local process may send it: values nested
// past the limit, a thousand idle and trickling connections, a large body without the token and
// malformed heads. Prints the figures it measures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "e2e/bridge/running_app.hpp"
#include "support/stall_guard.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) return fd;
  ::close(fd);
  return -1;
}

// The status of the first answer on `fd`, "none" when nothing came within `seconds`.
std::string status_of_answer(int fd, long seconds = 10) {
  timeval wait{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::string got;
  char chunk[4096];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got.rfind("HTTP/1.1 ", 0) == 0 ? got.substr(9, 3) : "none";
}

// The statuses of every answer on `fd` until the bridge closes it (ten seconds at most).
std::vector<std::string> statuses_until_close(int fd) {
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  std::vector<std::string> out;
  for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1))
    out.push_back(got.substr(at + 9, 3));
  return out;
}

// Sends `request` on a new connection while reading the answer, which may come before the bridge
// read it whole: the answer's status and body ("none" when nothing came within twenty seconds).
std::pair<std::string, std::string> answer_while_sending(int port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return {"none", ""};
  std::jthread sender([&] {
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, std::min<std::size_t>(request.size() - sent, 1 << 20), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::string got;
  char chunk[4096];
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto length = got.find("Content-Length: ");
      const std::size_t size = length < end ? std::stoul(got.substr(length + 16)) : 0;
      if (got.size() >= end + 4 + size) {
        got = got.substr(0, end + 4 + size);
        break;
      }
    }
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  if (got.rfind("HTTP/1.1 ", 0) != 0) return {"none", ""};
  const auto end = got.find("\r\n\r\n");
  return {got.substr(9, 3), end == std::string::npos ? "" : got.substr(end + 4)};
}

long proc_status(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

void allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min(std::max(limit.rlim_cur, wanted), limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(HardenedBridgeE2E, values_nested_past_the_limit_are_refused_on_every_route_and_the_program_lives) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  auto deep = app.call("get_onboarding_status", "{\"a\":" + nested(100000) + "}");
  ASSERT_TRUE(deep) << app.log();
  EXPECT_EQ(deep->status, 400);
  EXPECT_NE(deep->body.find("recursion limit exceeded"), std::string::npos) << deep->body;

  auto rid = app.call("plugin:store%7Cload", R"({"path":"x.json"})");
  ASSERT_TRUE(rid && rid->status == 200) << (rid ? rid->body : app.log());
  auto set = [&](int depth) {
    return app.call("plugin:store%7Cset", "{\"rid\":" + rid->body + ",\"key\":\"k\",\"value\":" + nested(depth) + "}");
  };
  for (int depth : {100000, 70000, 20000, 200}) {
    auto res = set(depth);
    ASSERT_TRUE(res) << depth << "\n" << app.log();
    EXPECT_EQ(res->status, 400) << depth;
    EXPECT_NE(res->body.find("recursion limit exceeded"), std::string::npos) << depth << ": " << res->body;
  }
  auto kept = set(100);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200) << kept->body;
  auto alive = app.call("get_onboarding_status");
  ASSERT_TRUE(alive) << app.log();
  EXPECT_EQ(alive->status, 200);
  // A value at the limit takes a few kilobytes in the store file, not megabytes.
  std::uintmax_t stored = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(app.dir()))
    if (entry.path().filename() == "x.json") stored = entry.file_size();
  EXPECT_GT(stored, 0u);
  EXPECT_LT(stored, 64u * 1024) << "bytes in the store file";
}

// Holds `count` connections to the bridge, half of them silent, half sending one header byte a
// second, each opened again as soon as the bridge closes it.
class StallLoad {
 public:
  StallLoad(int port, int count) : port_(port), fds_(static_cast<std::size_t>(count), -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~StallLoad() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int held() const { return held_; }
  long reopened() const { return reopened_; }

 private:
  void run() {
    const std::string start = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Slow: ";
    auto last_byte = std::chrono::steady_clock::now();
    while (!stop_) {
      bool tick = std::chrono::steady_clock::now() - last_byte > 1s;
      if (tick) last_byte = std::chrono::steady_clock::now();
      int held = 0;
      for (std::size_t i = 0; i < fds_.size() && !stop_; ++i) {
        int& fd = fds_[i];
        if (fd >= 0) {
          char c;
          ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
          bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
          if (!closed && tick && i % 2 == 1) closed = ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
          if (closed) {
            ::close(fd);
            fd = -1;
            ++reopened_;
          }
        }
        if (fd < 0) {
          fd = connect_to(port_);
          if (fd >= 0 && i % 2 == 1) ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        }
        if (fd >= 0) ++held;
      }
      held_ = held;
      std::this_thread::sleep_for(50ms);
    }
  }

  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> held_ = 0;
  std::atomic<long> reopened_ = 0;
  std::thread thread_;
};

TEST(HardenedBridgeE2E, a_thousand_idle_and_trickling_connections_do_not_delay_a_read_command) {
  allow_descriptors(4096);
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  auto page = app.client();
  ASSERT_TRUE(page.Post("/invoke/get_onboarding_status", app.headers(), "{}", "application/json"));
  // The start runs on after the first answer: the threads it leaves running are counted before.
  ASSERT_TRUE(app.wait_for_log("Setting bundled templates directory to: ", 30s)) << app.log();
  std::this_thread::sleep_for(500ms);
  const long rss_before = proc_status(app.pid(), "VmRSS"), threads_before = proc_status(app.pid(), "Threads");

  constexpr int kHeld = 1000;
  StallLoad load(app.port(), kHeld);
  for (int i = 0; i < 300 && load.held() < kHeld; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(load.held(), kHeld);
  std::this_thread::sleep_for(1s);
  const long rss_held = proc_status(app.pid(), "VmRSS"), threads_held = proc_status(app.pid(), "Threads");

  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    auto began = std::chrono::steady_clock::now();
    auto res = page.Post("/invoke/get_onboarding_status", app.headers(), "{}", "application/json");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    ASSERT_TRUE(res && res->status == 200) << i << "\n" << app.log();
    // Spread over more than the bridge's head deadline, so that dropped connections come again.
    std::this_thread::sleep_for(60ms);
  }
  std::sort(ms.begin(), ms.end());
  const double p50 = ms[99], p99 = ms[197];
  std::printf("%d connections held (%ld opened again): RSS %ld -> %ld KiB, threads %ld -> %ld; "
              "get_onboarding_status over 200 calls: p50 %.2f ms, p99 %.2f ms, slowest %.2f ms\n",
              load.held(), load.reopened(), rss_before, rss_held, threads_before, threads_held, p50, p99, ms.back());
  EXPECT_LE(threads_held, threads_before + 2) << "connections cost no thread";
  EXPECT_LT(rss_held - rss_before, 32 * 1024) << "KiB for a thousand connections";
  // Held connections used to hold threads and stall every call for 14 s or more: the bound catches
  // that fault on any machine, also stretched for a checked build. The 100 ms goal is a figure of
  // the quiet Release run, printed above.
  EXPECT_LT(p99, 1000.0 * kStallFactor);
}

TEST(HardenedBridgeE2E, large_bodies_without_the_token_are_refused_on_their_head_and_cost_no_memory) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_TRUE(app.call("get_onboarding_status"));
  std::this_thread::sleep_for(500ms);
  const long before = proc_status(app.pid(), "VmRSS");
  const std::string head = "POST /invoke/get_onboarding_status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
                           "\r\nOrigin: " + app.origin() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(300 << 20) + "\r\n\r\n";
  const std::string megabyte(1 << 20, '[');
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(app.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(status_of_answer(fd), "401") << i;
    // The body the bridge never asked for: it reads a little away, then closes.
    std::size_t sent = 0;
    for (ssize_t n; sent < (std::size_t{300} << 20) && (n = ::send(fd, megabyte.data(), megabyte.size(), MSG_NOSIGNAL)) > 0;)
      sent += static_cast<std::size_t>(n);
    EXPECT_LT(sent, std::size_t{300} << 20) << "the bridge closed the connection";
    ::close(fd);
  }
  std::this_thread::sleep_for(500ms);
  const long after = proc_status(app.pid(), "VmRSS");
  std::printf("three tokenless 300 MB bodies: RSS %ld -> %ld KiB\n", before, after);
  EXPECT_LT(after - before, 20 * 1024) << "KiB";
  EXPECT_TRUE(app.call("get_onboarding_status")) << app.log();
}

// A call with the token may carry what its command takes, and no more: a body past its command's
// limit is refused on its head, arguments past its element bound while they are parsed, and
// what parsing took is given back.
TEST(HardenedBridgeE2E, bodies_with_the_token_are_bounded_by_their_command_and_their_memory_given_back) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_EQ(app.call("initialize_fresh_database")->status, 200) << app.log();
  std::this_thread::sleep_for(500ms);
  const long rss_start = proc_status(app.pid(), "VmRSS"), peak_start = proc_status(app.pid(), "VmHWM");
  auto head = [&](const std::string& command, const std::string& length) {
    return "POST /invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
           "\r\nOrigin: " + app.origin() + "\r\nAuthorization: Bearer " + app.token() +
           "\r\nContent-Type: application/json\r\n" + length + "\r\n";
  };
  // 100 MB of empty arrays for a command that takes no arguments.
  const std::size_t hundred = 100u << 20;
  std::string units = "[],";
  while (units.size() < hundred) units += units;
  units.resize(hundred / 3 * 3);
  const std::string elements = "{\"a\":[" + units + "[]]}";
  {
    int fd = connect_to(app.port());
    ASSERT_GE(fd, 0);
    const std::string h = head("get_onboarding_status", "Content-Length: " + std::to_string(elements.size()) + "\r\n");
    ASSERT_EQ(::send(fd, h.data(), h.size(), MSG_NOSIGNAL), static_cast<ssize_t>(h.size()));
    EXPECT_EQ(status_of_answer(fd), "413");
    std::size_t sent = 0;
    for (ssize_t n; sent < elements.size() && (n = ::send(fd, elements.data() + sent, elements.size() - sent, MSG_NOSIGNAL)) > 0;)
      sent += static_cast<std::size_t>(n);
    EXPECT_LT(sent, elements.size()) << "the bridge closed the connection";
    ::close(fd);
  }
  // The same without a length: the body's limit ends it as it arrives.
  {
    int fd = connect_to(app.port());
    ASSERT_GE(fd, 0);
    std::string chunked = head("get_onboarding_status", "Transfer-Encoding: chunked\r\n");
    const std::string piece(1 << 20, ' ');
    std::thread sender([&] {
      if (::send(fd, chunked.data(), chunked.size(), MSG_NOSIGNAL) < 0) return;
      const std::string frame = "100000\r\n" + piece + "\r\n";
      for (int i = 0; i < 16; ++i)
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return;
    });
    EXPECT_EQ(status_of_answer(fd), "413");
    sender.join();
    ::close(fd);
  }
  const long rss_small = proc_status(app.pid(), "VmRSS"), peak_small = proc_status(app.pid(), "VmHWM");

  // A command that carries a meeting's text takes 60 MB, but not 20 million elements: refused as
  // they arrive.
  const std::string sixty = "{\"meetingTitle\":\"x\",\"transcripts\":[" + units.substr(0, 60u << 20) + "[]]}";
  const auto [status, refusal] = answer_while_sending(
      app.port(), head("api_save_transcript", "Content-Length: " + std::to_string(sixty.size()) + "\r\n") + sixty);
  EXPECT_EQ(status, "413") << refusal;
  EXPECT_EQ(refusal, R"("The arguments hold more than 4194304 values")");
  std::this_thread::sleep_for(500ms);
  const long rss_text = proc_status(app.pid(), "VmRSS"), peak_text = proc_status(app.pid(), "VmHWM");

  // What such a command legitimately carries still goes through: a 20 MB segment.
  const nlohmann::json long_text = {{"meetingTitle", "Long"},
                                    {"transcripts", {{{"id", "a"}, {"text", std::string(20u << 20, 'w')}, {"timestamp", "00:00"}}}}};
  auto saved = app.call("api_save_transcript", long_text.dump());
  ASSERT_TRUE(saved) << app.log();
  EXPECT_EQ(saved->status, 200) << saved->body.substr(0, 200);
  std::this_thread::sleep_for(500ms);
  const long rss_end = proc_status(app.pid(), "VmRSS"), peak_end = proc_status(app.pid(), "VmHWM");
  std::printf("with the token, KiB: start RSS %ld (peak %ld); 100 MB and chunked 16 MB to get_onboarding_status: RSS %ld, "
              "peak %ld; 60 MB of elements to api_save_transcript: RSS %ld, peak %ld; a 20 MB segment saved: RSS %ld, "
              "peak %ld\n",
              rss_start, peak_start, rss_small, peak_small, rss_text, peak_text, rss_end, peak_end);
  EXPECT_LT(peak_small - peak_start, 16 * 1024) << "KiB: refused on the head";
  EXPECT_LT(peak_text - rss_start, 512 * 1024) << "KiB while parsing up to the element bound";
  EXPECT_LT(rss_text - rss_start, 64 * 1024) << "KiB held after the refusal";
  EXPECT_TRUE(app.call("get_onboarding_status")) << app.log();
}

// Calls of 60 MB of numbers each, past their command's value bound, arriving at once: the values
// are counted as the bytes come, so each is refused (413) before it is read whole or parsed, and
// what the calls in flight hold together is bounded, the ones past it refused (503) on their
// head. The peak memory for 1, 4 and 8 at once is printed.
TEST(HardenedBridgeE2E, bodies_in_flight_share_one_budget_and_their_values_are_counted_as_they_arrive) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_TRUE(app.call("get_onboarding_status"));
  std::string numbers = "1,";
  while (numbers.size() < (60u << 20)) numbers += numbers;
  numbers.resize(60u << 20);
  const std::string body = "{\"path\":\"x\",\"data\":[" + numbers + "1]}";
  const std::string head = "POST /invoke/write_file_to_path HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
                           "\r\nOrigin: " + app.origin() + "\r\nAuthorization: Bearer " + app.token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  for (int at_once : {1, 4, 8}) {
    std::this_thread::sleep_for(500ms);
    const long before = proc_status(app.pid(), "VmRSS");
    // The peak is counted from here.
    std::ofstream(std::string("/proc/") + std::to_string(app.pid()) + "/clear_refs") << "5";
    std::vector<std::string> statuses(static_cast<std::size_t>(at_once));
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < at_once; ++i)
        callers.emplace_back([&, i] {
          int fd = connect_to(app.port());
          if (fd < 0) return;
          std::jthread sender([&] {
            if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
            for (std::size_t sent = 0; sent < body.size();) {
              const ssize_t n = ::send(fd, body.data() + sent, std::min<std::size_t>(body.size() - sent, 1 << 20), MSG_NOSIGNAL);
              if (n <= 0) return;
              sent += static_cast<std::size_t>(n);
            }
          });
          // A stall bound: counting what arrives on a loaded machine takes a few seconds.
          statuses[static_cast<std::size_t>(i)] = status_of_answer(fd, 60 * kStallFactor);
          ::shutdown(fd, SHUT_RDWR);
          sender.join();
          ::close(fd);
        });
    }
    const long peak = proc_status(app.pid(), "VmHWM");
    const auto count = [&](const char* status) { return std::count(statuses.begin(), statuses.end(), status); };
    std::printf("%d x 60 MB of numbers at once: RSS before %ld KiB, peak %ld KiB (+%ld MiB); %ld refused 413, %ld 503\n",
                at_once, before, peak, (peak - before) / 1024, static_cast<long>(count("413")), static_cast<long>(count("503")));
    EXPECT_EQ(count("413") + count("503"), at_once);
    EXPECT_GE(count("413"), 1);
    EXPECT_LT(peak - before, 320 * 1024) << "KiB at the peak, " << at_once << " at once";
  }
  EXPECT_TRUE(app.call("get_onboarding_status")) << app.log();
}

TEST(HardenedBridgeE2E, malformed_heads_are_refused) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n";
  const std::string call = "POST /invoke/get_onboarding_status HTTP/1.1\r\n" + host + "Origin: " + app.origin() +
                           "\r\nAuthorization: Bearer " + app.token() + "\r\n";
  std::string many_lines = "GET /index.html HTTP/1.1\r\n" + host;
  for (int i = 0; i < 100; ++i) many_lines += "X-" + std::to_string(i) + ": " + std::string(8192, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const Case cases[] = {
      {"length with letters", call + "Content-Length: 2x\r\n\r\n{}", "400"},
      {"two lengths", call + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", "400"},
      {"length and chunked", call + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "400"},
      {"chunk longer than declared", call + "Transfer-Encoding: chunked\r\n\r\n2\r\n{\"a\":\"bcd\"}\r\n0\r\n\r\n", "400"},
      {"large form body", call + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9000\r\n\r\n" +
                              std::string(9000, 'a'), "415"},
      {"header lines past the limit", many_lines + "\r\n", "431"},
      {"no request line", "\x16\x03\x01 not http\r\n\r\n", "400"},
      // Read one way by the bridge and another by what stands before it, each of these would let
      // a request through that the checks never saw.
      {"a second host", call + "Host: evil.example\r\nContent-Length: 2\r\n\r\n{}", "400"},
      {"a second origin", call + "Origin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}", "400"},
      {"a second token", call + "Authorization: Bearer wrong\r\nContent-Length: 2\r\n\r\n{}", "400"},
      {"two codings fields",
       call + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "400"},
      {"an unknown coding before a hidden call", call + "Transfer-Encoding: xchunked\r\n\r\n" + call + "\r\n", "501"},
      {"chunked not last before a hidden call", call + "Transfer-Encoding: chunked, identity\r\n\r\n" + call + "\r\n", "400"},
  };
  for (const auto& c : cases) {
    int fd = connect_to(app.port());
    ASSERT_GE(fd, 0);
    std::thread sender([&] { ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL); });
    // One refusal, then the connection ends: nothing after a refused head is read as a request.
    EXPECT_EQ(statuses_until_close(fd), std::vector<std::string>{c.status}) << c.name;
    sender.join();
    ::close(fd);
  }
  auto alive = app.call("get_onboarding_status");
  ASSERT_TRUE(alive) << app.log();
  EXPECT_EQ(alive->status, 200);
}

}  // namespace
}  // namespace vl::test
