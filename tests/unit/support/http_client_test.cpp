/*
 * Runs the HTTP client against servers on the loopback interface and checks what comes back: a
 * response, or an error with its kind and exact text. Most tests register handlers on a
 * LoopbackServer, start it, build a request with get, adjust its limits or callbacks and pass it
 * to send. SilentListener stands in where a connection has to be refused or left unanswered. The
 * timing tests pair a short client limit with a much longer server pause, so the elapsed time
 * shows which side ended the call.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using vl::http::ErrorKind;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot disturb the bounds the tests check.
long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A loopback socket that listens but never accepts; `backlog` 0 lets one connection queue.
struct SilentListener {
  int fd = -1;
  int port = 0;
  std::vector<int> fillers;
  // The port in addr is zero, so bind picks a free one and getsockname reads it back. The socket
  // is not listening yet, and until listen_full is called a connection to the port is refused.
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // The fillers stay open until here, because their pending connections are what keep the queue
  // full during a test.
  ~SilentListener() {
    for (int f : fillers) ::close(f);
    if (fd >= 0) ::close(fd);
  }
  // Fills the accept queue so that further handshakes are left unanswered.
  void listen_full() {
    ::listen(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // With a backlog of 0 one connection fits the queue, so a second attempt makes sure it is
    // full. The sockets are non-blocking because a blocking connect would hang on the handshake
    // nobody answers.
    for (int i = 0; i < 2; ++i) {
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(f);
    }
    // Connecting is asynchronous here; the wait gives the kernel time to queue the filler before
    // the test makes its own connection.
    std::this_thread::sleep_for(50ms);
  }
};

// The 10 s limit keeps a broken test from hanging for long. Tests for a particular limit set their
// own values on the returned request.
vl::http::Request get(std::string url) {
  vl::http::Request req;
  req.url = std::move(url);
  req.timeout = 10s;
  return req;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsResponse) {
  vl::test::LoopbackServer srv;
  // Status 203 and the echoed key can only come from this handler, so the checks below prove that
  // the status and headers travel both ways.
  srv.server().Get("/items", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 203;
    res.set_header("X-Seen-Key", req.get_header_value("X-Api-Key"));
    res.set_content("listed", "text/plain");
  });
  srv.server().Post("/items", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    // Joins the received type and body with a bar, so one comparison of the answer covers both.
    res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "application/json");
  });
  srv.server().Delete("/items/7", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  srv.start();

  auto req = get(srv.url("/items"));
  req.headers = {{"X-Api-Key", "k-123"}};
  auto listed = vl::http::send(req);
  ASSERT_TRUE(listed.ok()) << listed.error_text();
  EXPECT_EQ(listed->status, 203);
  EXPECT_EQ(listed->body, "listed");
  // The lookup ignores case: the server sets X-Seen-Key and x-SEEN-key finds it. A header that is
  // absent gives an empty optional.
  EXPECT_EQ(listed->header("x-SEEN-key").value_or(""), "k-123");
  // "listed" has 6 bytes.
  EXPECT_EQ(listed->content_length.value_or(0), 6u);
  EXPECT_FALSE(listed->header("X-Missing"));

  auto post = get(srv.url("/items"));
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = std::string(R"({"name":"a"})");
  auto created = vl::http::send(post);
  ASSERT_TRUE(created.ok()) << created.error_text();
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->body, R"(application/json|{"name":"a"})");

  auto del = get(srv.url("/items/7"));
  del.method = "DELETE";
  auto deleted = vl::http::send(del);
  ASSERT_TRUE(deleted.ok()) << deleted.error_text();
  EXPECT_EQ(deleted->status, 204);
}

// send fails only when no complete answer was obtained; a 404 is a successful call whose status
// the caller has to check. Callers that test ok() alone would take the error page for content.
TEST(HttpClient, RefusingStatusesAreResponsesNotFailures) {
  vl::test::LoopbackServer srv;
  srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  srv.start();
  auto r = vl::http::send(get(srv.url("/missing")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "not here");

  EXPECT_EQ(vl::http::status_text(404), "404 Not Found");
  EXPECT_EQ(vl::http::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(vl::http::status_text(401), "401 Unauthorized");
  // A code without a known phrase still gives a text, with the number kept.
  EXPECT_EQ(vl::http::status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, UploadsFileBodyAndMultipartForm) {
  vl::test::TempDir dir;
  const auto audio = dir / "clip.wav";
  // The explicit length 10 matters: the text holds two zero bytes after "RIFF", and without a
  // length the string would end after 4 bytes. The same bytes must arrive in both kinds of upload.
  std::ofstream(audio, std::ios::binary) << std::string("RIFF\0\0data", 10);

  vl::test::LoopbackServer srv;
  // Filled by the handlers on the server side and read only after send has returned with the
  // answer.
  std::string raw, field, file_name, file_type, file_body;
  srv.server().Post("/raw", [&](const httplib::Request& req, httplib::Response&) { raw = req.body; });
  srv.server().Post("/form", [&](const httplib::Request& req, httplib::Response&) {
    field = req.get_file_value("model").content;
    auto f = req.get_file_value("file");
    file_name = f.filename;
    file_type = f.content_type;
    file_body = f.content;
  });
  srv.start();

  auto put_raw = get(srv.url("/raw"));
  put_raw.method = "POST";
  put_raw.body = vl::http::BodyFile{audio};
  ASSERT_TRUE(vl::http::send(put_raw).ok());
  EXPECT_EQ(raw, std::string("RIFF\0\0data", 10));

  auto form = get(srv.url("/form"));
  form.method = "POST";
  // The first part carries its value inline, the second names a file on disk. The server sees the
  // file name "clip.wav", the last component of that path.
  form.body = vl::http::Form{{"model", "whisper-1", {}, {}, {}}, {"file", {}, audio, {}, "audio/wav"}};
  ASSERT_TRUE(vl::http::send(form).ok());
  EXPECT_EQ(field, "whisper-1");
  EXPECT_EQ(file_name, "clip.wav");
  EXPECT_EQ(file_type, "audio/wav");
  EXPECT_EQ(file_body, std::string("RIFF\0\0data", 10));

  auto missing = get(srv.url("/raw"));
  missing.method = "POST";
  // An upload file that cannot be opened is reported through the result, like any other failure.
  missing.body = vl::http::BodyFile{dir / "absent.wav"};
  EXPECT_FALSE(vl::http::send(missing).ok());
}

TEST(HttpClient, StalledPeerTimesOutAsTimeoutNotConnectFailure) {
  vl::test::LoopbackServer srv;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    srv.pause(5s);
    res.set_content("late", "text/plain");
  });
  srv.start();

  auto req = get(srv.url("/slow"));
  // The connection succeeds at once, so of the limits set here only the 300 ms for the whole call
  // can expire.
  req.connect_timeout = 2s;
  req.timeout = 300ms;
  const auto start = Clock::now();
  auto r = vl::http::send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(vl::http::error_kind(r.error()), ErrorKind::timed_out);
  EXPECT_EQ(r.error_text(), "Request timed out after 300ms");
  EXPECT_LT(elapsed_ms(start), 4000) << "answered before the peer's 5 s";
}

TEST(HttpClient, SilentBodyAbortsAtStallLimit) {
  vl::test::LoopbackServer srv;
  srv.server().Get("/drip", [&](const httplib::Request&, httplib::Response& res) {
    // The provider sends five bytes and then goes quiet with the response still open, so the
    // client has a started body but no end.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      srv.pause(5s);
      sink.done();
      return true;
    });
  });
  srv.start();

  auto req = get(srv.url("/drip"));
  // The whole call may take 10 s, so the 200 ms limit on silence is the one that ends it. The
  // bytes that came before the stall have already reached on_chunk.
  req.stall_timeout = 200ms;
  std::string seen;
  req.on_chunk = [&](std::string_view c) {
    seen += c;
    return true;
  };
  const auto start = Clock::now();
  auto r = vl::http::send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(vl::http::error_kind(r.error()), ErrorKind::stalled);
  EXPECT_EQ(r.error_text(), "No data received for 200ms");
  EXPECT_EQ(seen, "first");
  EXPECT_LT(elapsed_ms(start), 4000) << "answered before the peer's 5 s pause ended";
}

TEST(HttpClient, FirstByteLimitGovernsUntilTheAnswerBegins) {
  vl::test::LoopbackServer srv;
  srv.server().Get("/late", [&](const httplib::Request&, httplib::Response& res) {
    srv.pause(600ms);
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      srv.pause(5s);
      sink.done();
      return true;
    });
  });
  srv.start();

  // A late first byte within its own limit, then a stall longer than the gap allowed.
  auto req = get(srv.url("/late"));
  // Two limits act in turn. The 600 ms wait for the first byte is under 2 s and passes although it
  // exceeds the stall limit; after "first" the 200 ms limit takes over, so the call ends at about
  // 800 ms, inside the range checked below.
  req.first_byte_timeout = 2s;
  req.stall_timeout = 200ms;
  const auto start = Clock::now();
  auto r = vl::http::send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "No data received for 200ms");
  EXPECT_GE(elapsed_ms(start), 600);
  EXPECT_LT(elapsed_ms(start), 2000);

  // The first byte later than its limit.
  req.first_byte_timeout = 300ms;
  // With the stall limit cleared, the 300 ms in the error can only come from the first-byte limit,
  // which runs out before the server's 600 ms pause.
  req.stall_timeout = {};
  r = vl::http::send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(vl::http::error_kind(r.error()), ErrorKind::stalled);
  EXPECT_EQ(r.error_text(), "No data received for 300ms");
}

// The head ends no silence: a server that sends it at once and its body's first byte later (a
// model evaluating a prompt) is waited for by the first-byte limit, not the stall limit.
TEST(HttpClient, FirstByteLimitRunsUntilTheBodyNotTheHead) {
  vl::test::LoopbackServer srv;
  srv.server().Get("/head-first", [&](const httplib::Request&, httplib::Response& res) {
    // The 900 ms silence lies between head and body, and is longer than the 300 ms stall limit but
    // shorter than the 3 s first-byte limit. The later gap of 100 ms fits the stall limit.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      srv.pause(900ms);
      sink.write("first", 5);
      srv.pause(100ms);
      sink.write("second", 6);
      sink.done();
      return true;
    });
  });
  srv.start();

  auto req = get(srv.url("/head-first"));
  req.first_byte_timeout = 3s;
  req.stall_timeout = 300ms;
  bool head_seen = false;
  req.on_head = [&](const vl::http::ResponseHead& head) {
    head_seen = head.status == 200;
    return true;
  };
  const auto start = Clock::now();
  auto r = vl::http::send(req);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_TRUE(head_seen);
  EXPECT_EQ(r->body, "firstsecond");
  EXPECT_GE(elapsed_ms(start), 900);

  // Past the first-byte limit the head alone does not save it.
  req.first_byte_timeout = 400ms;
  // Now 400 ms is less than the 900 ms pause, so the call fails even though the head arrived. The
  // request is reused with its callbacks and other limits unchanged.
  r = vl::http::send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(vl::http::error_kind(r.error()), ErrorKind::stalled);
  EXPECT_EQ(r.error_text(), "No data received for 400ms");
}

TEST(HttpClient, ClosedPortIsConnectFailure) {
  SilentListener unused;  // bound, never listening: connections are refused
  auto r = vl::http::send(get("http://127.0.0.1:" + std::to_string(unused.port) + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(vl::http::error_kind(r.error()), ErrorKind::connect_failed) << r.error_text();
  EXPECT_FALSE(r.error_text().empty());
}

TEST(HttpClient, UnansweredHandshakeIsConnectTimeout) {
  SilentListener listener;
  listener.listen_full();
  auto req = get("http://127.0.0.1:" + std::to_string(listener.port) + "/");
  // The connection has its own limit inside the 5 s for the whole call. The error kind and the 200
  // ms in the text show which of the two expired.
  req.connect_timeout = 200ms;
  req.timeout = 5s;
  const auto start = Clock::now();
  auto r = vl::http::send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(vl::http::error_kind(r.error()), ErrorKind::connect_timed_out) << r.error_text();
  EXPECT_EQ(r.error_text(), "Connection timed out after 200ms");
  EXPECT_LT(elapsed_ms(start), 4000) << "answered long before the whole call's 5 s";
}

TEST(HttpClient, HttpsToPlainPeerIsTlsError) {
  vl::test::LoopbackServer srv;
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  srv.start();
  // The peer speaks plain HTTP, so the TLS handshake gets no valid reply. Only the start of the
  // text is compared, since the rest comes from the TLS library.
  auto r = vl::http::send(get("https://127.0.0.1:" + std::to_string(srv.port()) + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(vl::http::error_kind(r.error()), ErrorKind::tls) << r.error_text();
  EXPECT_EQ(r.error_text().rfind("TLS error: ", 0), 0u);
}

TEST(HttpClient, StreamsChunksInOrderAndStopsWhenHandlerRefuses) {
  vl::test::LoopbackServer srv;
  srv.server().Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      // The short pauses let the events go out one at a time instead of in a single burst.
      for (const char* line : {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}) {
        sink.write(line, std::strlen(line));
        srv.pause(20ms);
      }
      srv.pause(5s);  // keeps the stream open unless the client stops it
      sink.done();
      return true;
    });
  });
  srv.start();

  auto req = get(srv.url("/events"));
  std::vector<std::string> heads;
  std::string stream;
  req.on_head = [&](const vl::http::ResponseHead& h) {
    heads.push_back(std::to_string(h.status) + " " + std::string(h.header("content-type").value_or("")));
    return true;
  };
  req.on_chunk = [&](std::string_view chunk) {
    stream += chunk;
    // Returning false stops the transfer and makes send report it as cancelled. The search covers
    // everything gathered so far, because an event may be split across two chunks.
    return stream.find("data: 3") == std::string::npos;
  };
  const auto start = Clock::now();
  auto r = vl::http::send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(vl::http::error_kind(r.error()), ErrorKind::cancelled);
  // One entry means that on_head ran exactly once, before or between any number of chunks.
  EXPECT_EQ(heads, std::vector<std::string>{"200 text/event-stream"});
  EXPECT_EQ(stream, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  EXPECT_LT(elapsed_ms(start), 2000);
}

TEST(HttpClient, CancelStopsSlowBodyPromptly) {
  vl::test::LoopbackServer srv;
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      srv.pause(10s);
      sink.done();
      return true;
    });
  });
  srv.start();

  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> progress{0};
  // Not atomic: the canceller writes it and this thread reads it only after join, which orders the
  // two.
  Clock::time_point cancelled_at;
  auto req = get(srv.url("/big"));
  // The client has to ask this while the body is silent too; if it asked only when data arrived,
  // the server's 10 s pause would delay the cancel.
  req.cancelled = [&] { return cancel.load(); };
  req.on_progress = [&](std::uint64_t received, std::uint64_t) { progress = received; };
  // Waits until the ten bytes have been counted, then 100 ms more, so the cancel falls into the
  // silent part of the body. The time is taken before the flag is set, so the measured delay
  // covers the whole reaction.
  std::thread canceller([&] {
    while (progress == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    cancelled_at = Clock::now();
    cancel = true;
  });
  auto r = vl::http::send(req);
  const auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(vl::http::error_kind(r.error()), ErrorKind::cancelled);
  EXPECT_EQ(r.error_text(), "Request cancelled");
  EXPECT_EQ(progress.load(), 10u);
  EXPECT_LT(returned - cancelled_at, 3s) << "answered long before the peer's 10 s pause ended";
}

TEST(HttpClient, FollowsRedirectsWithinLimit) {
  vl::test::LoopbackServer srv;
  // set_redirect answers with 302 and a Location header, which is what the request that does not
  // follow redirects gets to see.
  srv.server().Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
  srv.server().Get("/new", [](const httplib::Request&, httplib::Response& res) { res.set_content("moved", "text/plain"); });
  srv.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  srv.start();

  auto followed = vl::http::send(get(srv.url("/old")));
  ASSERT_TRUE(followed.ok()) << followed.error_text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved");

  auto raw = get(srv.url("/old"));
  raw.follow_redirects = false;
  auto kept = vl::http::send(raw);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("location").value_or(""), "/new");

  auto looping = get(srv.url("/loop"));
  // The path redirects to itself for ever, so only the limit ends the call, and reaching it is a
  // failure, not a 302 response.
  looping.max_redirects = 3;
  EXPECT_FALSE(vl::http::send(looping).ok());
}

TEST(HttpClient, RefusesNonHttpSchemes) {
  // The scheme is checked before anything is fetched, so a file URL gives an error and not the
  // file's content.
  auto r = vl::http::send(get("file:///etc/hosts"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "Unsupported URL scheme: file");
}

}  // namespace
