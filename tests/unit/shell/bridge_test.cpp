/*
 * Runs the real HTTP bridge on a loopback port and talks to it through an HTTP client or a bare
 * socket. Requests pass the host, origin and token checks first; plugin commands then go to the
 * plugin host and other commands to the handler given to the bridge. Event streams stay open and
 * hold a server thread each, so several tests check that ordinary calls still get through. Pages
 * need no token, and media files need a signed path. Tests with open streams must end them, by
 * stop() or from the reader, before joining their threads.
 */
#include "shell/bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "shell/assets.hpp"
#include "shell/bridge_guard.hpp"
#include "support/test_env.hpp"

namespace vl::shell {
namespace {

using namespace std::chrono_literals;

// Gives each test a started bridge with two plugins, a media folder and a handler that records its
// calls. The members the server threads use are declared before the bridge, so they are destroyed
// after it.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes the key and the window, so a test can see that both reached the plugin.
    plugins.add("store", "get", [](const PluginCall& c) -> Result<nlohmann::json> {
      return nlohmann::json::array({c.args.value("key", ""), c.window});
    });
    plugins.add("updater", "check", [](const PluginCall&) -> Result<nlohmann::json> { return fail("from packages"); });
    bridge.serve_plugins(&plugins);
    bridge.serve_media([this](const std::filesystem::path& file) -> Result<std::filesystem::path> {
      // Compares the direct parent only, so files in subfolders are refused too.
      if (file.parent_path() != media_dir.path()) return fail("Access to " + file.string() + " is not allowed");
      return file;
    });
    ASSERT_TRUE(bridge.start().ok());
    // The port is known only after start(), so the client cannot be made earlier.
    client = std::make_unique<httplib::Client>("127.0.0.1", bridge.port());
    client->set_read_timeout(10, 0);
  }

  httplib::Headers headers(const std::string& token) const {
    return {{"Authorization", "Bearer " + token}, {"Origin", bridge.origin()}};
  }

  // The media check allows the files directly in this folder.
  test::TempDir media_dir;
  std::vector<BridgeCall> seen;
  std::mutex seen_mutex;
  PluginHost plugins;
  Bridge bridge{[this](const BridgeCall& call) {
                  // Held until the handler returns, so handler calls run one at a time, the 300 ms
                  // one included.
                  std::lock_guard lock(seen_mutex);
                  seen.push_back(call);
                  if (call.command == "slow_command") std::this_thread::sleep_for(300ms);
                  if (call.command == "streamed") {
                    // The reply's body comes from a function that appends a piece and returns
                    // whether more follows. With n = 0 it adds "[1," and returns true; with n = 1
                    // it adds "2]" and returns false, which ends the body.
                    return BridgeReply{200, {}, [n = 0](std::string& out) mutable {
                                         out += n == 0 ? "[1," : "2]";
                                         return ++n < 2;
                                       }};
                  }
                  if (call.command == "cut_short") {
                    return BridgeReply{200, {}, [n = 0](std::string& out) mutable {
                                         // The first call sees 0 and goes on to send "[1,"; the
                                         // second sees 1 and throws after part of the body has
                                         // been produced.
                                         if (n++) throw std::runtime_error("the disk went away");
                                         out += "[1,";
                                         return true;
                                       }};
                  }
                  return BridgeReply{200, R"({"ok":true})", {}};
                },
                BridgeOptions{200ms, 8, 1 << 20}};
  std::unique_ptr<httplib::Client> client;
};

TEST_F(BridgeTest, passes_a_checked_call_to_the_handler) {
  auto h = headers(bridge.token());
  // The page names its window in this header, and the bridge hands it on as call.window.
  h.emplace("X-Window-Label", "dictation-pill");
  auto res = client->Post("/invoke/get_onboarding_status", h, R"({"a":1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":true})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].command, "get_onboarding_status");
  EXPECT_EQ(seen[0].window, "dictation-pill");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

TEST_F(BridgeTest, nothing_runs_without_token_or_from_foreign_origin_or_host) {
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  const std::string origin = bridge.origin();
  const std::string bearer = "Bearer " + bridge.token();
  const Case cases[] = {
      {"no token", {{"Origin", origin}}, 401},
      {"wrong token", {{"Origin", origin}, {"Authorization", "Bearer " + std::string(64, 'a')}}, 401},
      {"foreign origin", {{"Origin", "http://evil.example"}, {"Authorization", bearer}}, 403},
      {"no origin", {{"Authorization", bearer}}, 403},
      {"foreign host", {{"Origin", origin}, {"Authorization", bearer}, {"Host", "evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    auto res = client->Post("/invoke/get_onboarding_status", c.headers, "{}", "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    // This row would also be accepted for the stream, and the Get would then stay open instead of
    // returning a status.
    if (std::string(c.name) == "no origin") continue;  // browsers send none on a same-origin GET
    auto events = client->Get("/events?window=main", c.headers);
    ASSERT_TRUE(events) << c.name;
    EXPECT_EQ(events->status, c.status) << c.name;
  }
  // A refusal is decided before the handler is called, so nothing was recorded.
  EXPECT_TRUE(seen.empty());
}

TEST_F(BridgeTest, plugin_commands_answer_from_the_capability_table) {
  // Posts a plugin command as the given window and returns status and body as one string, such as
  // "200 [...]". The bar in the name is sent percent-encoded, so the bridge has to decode it. A
  // name without a bar would make replace throw.
  auto call = [&](const std::string& name, const std::string& window) {
    auto h = headers(bridge.token());
    h.emplace("X-Window-Label", window);
    std::string path = "/invoke/" + name;
    path.replace(path.find('|'), 1, "%7C");
    auto res = client->Post(path, h, R"({"key":"k"})", "application/json");
    EXPECT_TRUE(res);
    return res ? std::to_string(res->status) + " " + res->body : std::string();
  };
  // The 422 answers have three causes told apart by their text: a command not granted to that
  // window, a plugin that ran and failed, and a granted command that no plugin answers. The same
  // store command is granted to main and dictation-pill but not to vantiro-signin.
  EXPECT_EQ(call("plugin:clipboard-manager|write_text", "main"), R"(422 "Command plugin:clipboard-manager|write_text not allowed by ACL")");
  EXPECT_EQ(call("plugin:store|get", "vantiro-signin"), R"(422 "Command plugin:store|get not allowed by ACL")");
  EXPECT_EQ(call("plugin:store|get", "main"), R"(200 ["k","main"])");
  EXPECT_EQ(call("plugin:store|get", "dictation-pill"), R"(200 ["k","dictation-pill"])");
  EXPECT_EQ(call("plugin:updater|check", "main"), R"(422 "from packages")");
  // Granted, but no plugin answers it.
  EXPECT_EQ(call("plugin:store|set", "main"), R"(422 "Command plugin:store|set not found")");
  EXPECT_EQ(call("plugin:fs|read_file", "main"), R"(422 "Command plugin:fs|read_file not allowed by ACL")");
  EXPECT_TRUE(seen.empty());
}

TEST_F(BridgeTest, answers_go_out_uncompressed_whatever_the_client_accepts) {
  auto h = headers(bridge.token());
  h.emplace("Accept-Encoding", "br, gzip, deflate");
  // One command replies with a finished body and the other with a streamed one, so both ways of
  // sending are covered.
  for (const char* command : {"get_onboarding_status", "streamed"}) {
    auto res = client->Post(std::string("/invoke/") + command, h, "{}", "application/json");
    ASSERT_TRUE(res) << command;
    EXPECT_FALSE(res->has_header("Content-Encoding")) << command;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8") << command;
  }
}

TEST_F(BridgeTest, a_stored_page_goes_out_with_its_own_compression_once) {
  const Asset* page = lookup_asset("/style.css");
  ASSERT_NE(page, nullptr);
  // The comparison below needs an asset that goes out exactly as stored, so one with a placeholder
  // to fill in would not do.
  ASSERT_FALSE(page->has_nonce_placeholder);
  // Otherwise the client would unpack the body, and it could not be compared with the stored
  // brotli bytes.
  client->set_decompress(false);
  auto res = client->Get("/style.css", {{"Accept-Encoding", "br, gzip, deflate"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A second header would tell the client to unpack the body twice.
  EXPECT_EQ(res->get_header_value_count("Content-Encoding"), 1u);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(res->body, std::string(reinterpret_cast<const char*>(page->brotli_data), page->brotli_size));
}

TEST_F(BridgeTest, a_script_or_style_named_with_its_version_may_be_kept_and_nothing_else) {
  // The version in the query makes the address change with the content, so the answer may be kept
  // for a year (31536000 s). The index page gets no such header even with a version, as it has to
  // be fetched again to name new ones.
  for (const auto& [path, kept] : {std::pair{"/style.css?v=0123456789abcdef", true}, std::pair{"/style.css", false},
                                   std::pair{"/index.html?v=0123456789abcdef", false}}) {
    auto res = client->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    // The client gives an empty string for a header that is absent, so the unkept paths must send
    // no Cache-Control.
    EXPECT_EQ(res->get_header_value("Cache-Control"), kept ? "public, max-age=31536000, immutable" : "") << path;
  }
}

TEST_F(BridgeTest, streamed_reply_arrives_whole) {
  auto res = client->Post("/invoke/streamed", headers(bridge.token()), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "[1,2]");
  // One that fails part way is cut off, never ended as if it were whole.
  auto cut = client->Post("/invoke/cut_short", headers(bridge.token()), "{}", "application/json");
  // The message reads cut only when the check fails, which is when there is a response to show.
  EXPECT_FALSE(cut) << cut->body;
}

TEST_F(BridgeTest, open_event_streams_do_not_starve_calls) {
  // Streams that stay open hold a thread each; a call must still find one. Streams may take
  // half of the fixture's eight threads.
  std::vector<std::thread> streams;
  for (int i = 0; i < 4; ++i) {
    // Each stream gets its own client, because its Get blocks until the stream ends.
    streams.emplace_back([&] {
      httplib::Client c("127.0.0.1", bridge.port());
      c.set_read_timeout(30, 0);
      c.Get("/events?window=main", headers(bridge.token()), [](const char*, size_t) { return true; });
    });
  }
  // Waits up to 5 s for the four streams to register, so the call below meets them all open.
  for (int i = 0; i < 500 && bridge.events().size() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(bridge.events().size(), 4u);
  auto res = client->Post("/invoke/slow_command", headers(bridge.token()), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The readers return only when the bridge ends their streams, so stop() has to come before the
  // joins.
  bridge.stop();
  for (auto& t : streams) t.join();
}

TEST_F(BridgeTest, streams_past_their_share_of_threads_are_refused_so_calls_still_answer) {
  // With every thread held by a stream, calls used to wait for ever.
  const int opened = 8;  // the fixture's thread limit
  std::atomic<int> refused = 0;
  std::vector<std::thread> streams;
  for (int i = 0; i < opened; ++i) {
    streams.emplace_back([&] {
      httplib::Client c("127.0.0.1", bridge.port());
      c.set_read_timeout(30, 0);
      auto res = c.Get("/events?window=main", headers(bridge.token()), [](const char*, size_t) { return true; });
      // Only a refused stream gets here while the bridge runs; an accepted one returns after
      // stop().
      if (res && res->status == 503) ++refused;
    });
  }
  // Ends once each of the eight requests is either open or refused, or after 10 s.
  for (int i = 0; i < 1000 && bridge.events().size() + refused < opened; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bridge.events().size(), 4u);
  EXPECT_EQ(refused, opened - 4);
  auto res = client->Post("/invoke/get_onboarding_status", headers(bridge.token()), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  bridge.stop();
  for (auto& t : streams) t.join();
}

// Asks for the event stream over a bare socket with a small receive buffer, then reads nothing
// until told to.
class StalledReader {
 public:
  StalledReader(int port, const std::string& token) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Set before connect, so the small window applies from the handshake on and the bridge's sends
    // stall early.
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    // Sends no Origin header, which the stream accepts as long as the token is right.
    std::string request = "GET /events?window=main HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    // A partial send counts as a failure, as the bridge would wait for the rest of the request.
    connected_ = connected_ && ::send(fd_, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
  }
  ~StalledReader() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Everything the bridge sent, up to the end of the connection.
  std::string read_to_end() {
    // Keeps a connection that is never closed from blocking the test: after 30 s without data recv
    // fails and the loop ends.
    timeval wait{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    std::string all;
    char chunk[65536];
    // recv gives 0 when the other side closes and a negative number on an error or time-out;
    // either ends the loop with what was read so far.
    for (ssize_t n; (n = ::recv(fd_, chunk, sizeof(chunk), 0)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
    return all;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(BridgeTest, a_reader_that_stops_reading_is_ended_without_a_hole_in_what_it_got) {
  StalledReader stalled(bridge.port(), bridge.token());
  ASSERT_TRUE(stalled.connected());
  // An event published before the stream is registered would not reach it, and the numbering would
  // not start at 0.
  for (int i = 0; i < 500 && bridge.events().size() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(bridge.events().size(), 1u);

  // Far more than the socket buffers and the stream's queue hold together.
  const std::string filler(1000, 'x');
  const int sent = 20000;
  // Each event is over 1000 bytes, so this publishes more than 20 MB while nobody reads. The loop
  // must not block, and by its end the bridge must have dropped the stream.
  for (int i = 0; i < sent; ++i) bridge.events().publish("", "tick", {{"n", i}, {"filler", filler}});
  EXPECT_EQ(bridge.events().size(), 0u);
  auto res = client->Post("/invoke/get_onboarding_status", headers(bridge.token()), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // Whatever arrived before the end is every event from the first on, in order.
  const std::string got = stalled.read_to_end();
  int expected = 0;
  // Walks the numbers in the received text: the key with its quotes and colon is four characters
  // long, so the digits start at + 4, and stoi stops after them. The filler holds only x and
  // cannot match. If 41 were followed by 43, the check would fail with 42 expected.
  for (std::size_t at = got.find("\"n\":"); at != std::string::npos; at = got.find("\"n\":", at + 1)) {
    ASSERT_EQ(std::stoi(got.substr(at + 4)), expected) << "a hole after event " << expected - 1;
    ++expected;
  }
  EXPECT_GT(expected, 0);
  // Had the whole run arrived, the reader would not have stalled and the test would have shown
  // nothing.
  EXPECT_LT(expected, sent);
}

TEST_F(BridgeTest, emitted_event_reaches_open_stream) {
  std::promise<std::string> received;
  std::string buffer;
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", bridge.port());
    c.Get("/events?window=main", {{"Authorization", "Bearer " + bridge.token()}}, [&](const char* data, size_t n) {
      // One event may arrive in several pieces, so they are joined and searched until the blank
      // line that ends the event. Anything sent before the event is skipped.
      buffer.append(data, n);
      auto at = buffer.find("event: ");
      if (at != std::string::npos && buffer.find("\n\n", at) != std::string::npos) {
        received.set_value(buffer.substr(at));
        // Returning false makes the client give up the request, so the reader ends without a
        // stop().
        return false;
      }
      return true;
    });
  });
  for (int i = 0; i < 200 && bridge.events().size() == 0; ++i) std::this_thread::sleep_for(10ms);
  bridge.events().publish("", "database-initialized", nullptr);
  // The promise keeps its value, so it does not matter whether the event came before or after this
  // line.
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "event: database-initialized\ndata: null\n\n");
  reader.join();
}

TEST_F(BridgeTest, stop_ends_open_streams) {
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", bridge.port());
    c.set_read_timeout(30, 0);
    c.Get("/events?window=main", {{"Authorization", "Bearer " + bridge.token()}}, [](const char*, size_t) { return true; });
  });
  for (int i = 0; i < 200 && bridge.events().size() == 0; ++i) std::this_thread::sleep_for(10ms);
  auto start = std::chrono::steady_clock::now();
  bridge.stop();
  reader.join();
  // Well under the reader's 30 s read time-out, so the end must have come from stop().
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(BridgeStart, a_stop_right_after_start_ends_the_server) {
  // A stop that came before the accept loop ran used to be lost, and the join hung.
  for (int i = 0; i < 200; ++i) {
    Bridge bridge{[](const BridgeCall&) { return BridgeReply{200, "{}", {}}; }};
    ASSERT_TRUE(bridge.start().ok());
    bridge.stop();
  }
}

TEST(BridgeStart, takes_the_preferred_port_while_it_is_free_and_any_other_when_not) {
  auto answer = [](const BridgeCall&) { return BridgeReply{200, "{}", {}}; };
  Bridge first{answer};
  ASSERT_TRUE(first.start().ok());
  const int port = first.port();
  BridgeOptions options;
  options.preferred_port = port;
  Bridge taken{answer, options};
  // The first bridge still holds the port, so this start must succeed on another one instead of
  // failing.
  ASSERT_TRUE(taken.start().ok());
  EXPECT_NE(taken.port(), port);
  // Frees the port, which the next bridge is then expected to get.
  first.stop();
  Bridge again{answer, options};
  ASSERT_TRUE(again.start().ok());
  EXPECT_EQ(again.port(), port);
  EXPECT_EQ(again.origin(), "http://127.0.0.1:" + std::to_string(port));
}

TEST_F(BridgeTest, bridge_file_is_private_and_holds_the_start_url) {
  test::TempDir dir;
  auto file = bridge.write_bridge_file(dir.path());
  ASSERT_TRUE(file.ok()) << file.error_text();
  struct stat info {};
  ASSERT_EQ(::stat(file->c_str(), &info), 0);
  // The mask leaves out the file type bits. The file holds the token, so only its owner may read
  // or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(*file);
  auto doc = nlohmann::json::parse(in);
  EXPECT_EQ(doc["port"], bridge.port());
  EXPECT_EQ(doc["token"], bridge.token());
  // The token stands after the #, a part browsers keep to themselves, so it is not sent when the
  // page is requested.
  EXPECT_EQ(doc["url"], "http://127.0.0.1:" + std::to_string(bridge.port()) + "/index.html#token=" + bridge.token());
  bridge.stop();
  // The port and token are of no use once the bridge has stopped, so the file goes with it.
  EXPECT_FALSE(std::filesystem::exists(*file));
}

TEST_F(BridgeTest, pages_are_served_without_the_token) {
  // The start address carries the token only in its fragment, so the first request for the page
  // comes without it and must still be answered.
  auto res = client->Get("/index.html");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->has_header("Content-Security-Policy"));
  EXPECT_NE(res->body.find("<"), std::string::npos);
}

TEST_F(BridgeTest, media_serves_allowed_recordings_by_range_to_signed_requests_only) {
  std::string bytes;
  // The letters repeat every 26 bytes, so a range that starts one byte off gives different text:
  // offset 100000 holds 'e', as 100000 % 26 is 4.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>('a' + i % 26);
  const auto allowed = media_dir.path() / "audio.mp4";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // requested.
  std::ofstream(allowed, std::ios::binary) << bytes;
  std::ofstream(media_dir.path() / "notes.txt") << "x";
  // The path is encoded for the query but signed in its plain form, so the bridge checks the
  // signature against the decoded path.
  auto url = [&](const std::filesystem::path& file, const std::string& sig) {
    return "/media?path=" + httplib::detail::encode_query_param(file.string()) + "&sig=" + sig;
  };
  auto sign = [&](const std::filesystem::path& file) { return media_signature(bridge.token(), file.string()); };

  auto whole = client->Get(url(allowed, sign(allowed)));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/mp4");
  EXPECT_EQ(whole->get_header_value("Cache-Control"), "no-store");
  EXPECT_TRUE(whole->body == bytes);

  auto part = client->Get(url(allowed, sign(allowed)), {{"Range", "bytes=100000-100009"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // Both ends of a byte range are included, so 100000-100009 is ten bytes.
  EXPECT_EQ(part->body, bytes.substr(100000, 10));

  // Many ranges are never answered with more than the file; one past its end is refused.
  std::string many = "bytes=0-199999";
  // Makes 1000 ranges of the whole file, which would come to 200 MB if each were answered. The
  // bridge ignores the header instead and sends the file once with status 200.
  for (int i = 0; i < 999; ++i) many += ",0-199999";
  auto amplified = client->Get(url(allowed, sign(allowed)), {{"Range", many}});
  ASSERT_TRUE(amplified);
  EXPECT_EQ(amplified->status, 200);
  EXPECT_EQ(amplified->body.size(), bytes.size());
  auto outside = client->Get(url(allowed, sign(allowed)), {{"Range", "bytes=300000-"}});
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 416);
  // For a range it cannot satisfy, the answer names the real size so that the client can ask
  // again.
  EXPECT_EQ(outside->get_header_value("Content-Range"), "bytes */200000");

  // Has the same file name as the allowed recording, so only its folder can be the reason for the
  // refusal.
  const auto elsewhere = std::filesystem::temp_directory_path() / "audio.mp4";
  struct Case {
    const char* name;
    std::string path;
    int status;
  };
  // The statuses separate the stages: 401 for the signature, 403 for the folder check, 404 when
  // there is no recording to serve. notes.txt exists, is signed and lies in the allowed folder, so
  // its 404 comes from its kind alone.
  const Case cases[] = {
      {"unsigned", url(allowed, ""), 401},
      {"signed for another file", url(allowed, sign(media_dir.path() / "audio.wav")), 401},
      {"a file the check refuses", url(elsewhere, sign(elsewhere)), 403},
      {"not a recording", url(media_dir.path() / "notes.txt", sign(media_dir.path() / "notes.txt")), 404},
      {"missing", url(media_dir.path() / "gone.wav", sign(media_dir.path() / "gone.wav")), 404},
  };
  for (const auto& c : cases) {
    auto res = client->Get(c.path);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
  }
}

}  // namespace
}  // namespace vl::shell
