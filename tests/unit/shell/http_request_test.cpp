/*
 * Feeds hand-written bytes to parse_request, parse_target and answer_range and checks the results,
 * with no socket or file involved. A status of 0 means the request was accepted, while other
 * values are the HTTP error the parser chose. Where a request could be read in two ways, such as
 * two lengths or two hosts, the tables expect a refusal instead of a pick. The pipelining test
 * shows how calls chain: consumed tells the caller where the next request starts.
 */
#include "shell/http_request.hpp"

#include <gtest/gtest.h>

namespace vl::shell {
namespace {

// Length and framing must be stated exactly once, so even two equal Content-Length fields are
// refused. The 415 row and the 413 row carry no body bytes, which means both answers have to come
// from the head alone. 9000 bytes is under the body limit but is refused for a form, while a
// 2-byte form body passes.
TEST(HttpRequest, heads_and_bodies_are_read_strictly) {
  // Host plus 150 short fields makes 151 fields in well under 2 KB, so the 431 for this head comes
  // from the field count. The row with a 70000-byte value reaches the same status through size,
  // with only two fields.
  const std::string many_fields = [] {
    std::string s = "GET / HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 150; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
  }();
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    // Stays 0 for rows without a body and for refused rows, where it is not compared.
    std::size_t body = 0;
  };
  // Repeated Host, Origin, Authorization, X-Window-Label and Range are refused, also when the two
  // names differ only in case, but a repeated Accept passes. For transfer codings, 501 means a
  // well-formed list naming a coding the parser does not handle, and 400 means a broken list: an
  // empty item, chunked twice, or chunked not in last place. In the overlong chunk, "ab" uses up
  // the declared 2 bytes and "cd" stands where the line break must be.
  const Case cases[] = {
      {"plain GET", "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"body by length", "POST /invoke/x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 0, 5},
      {"chunked body", "POST /invoke/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 0, 2},
      {"length with letters", "POST /invoke/x HTTP/1.1\r\nHost: a\r\nContent-Length: 2x\r\n\r\nab", 400},
      {"two lengths", "POST /invoke/x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", 400},
      {"a length list", "POST /invoke/x HTTP/1.1\r\nHost: a\r\nContent-Length: 2, 2\r\n\r\nab", 400},
      {"length and chunked",
       "POST /invoke/x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 400},
      {"chunk longer than declared",
       "POST /invoke/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcdefghij\r\n0\r\n\r\n", 400},
      {"large form body",
       "POST /invoke/x HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 9000\r\n\r\n", 415},
      {"small form body",
       "POST /invoke/x HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 2\r\n\r\n{}", 0, 2},
      {"body past the limit", "POST /invoke/x HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"too many fields", many_fields, 431},
      {"a head past its size", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\n", 431},
      {"no request line", "GARBAGE\r\n\r\n", 400},
      {"space in a field name", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"absolute target", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: evil.example\r\n\r\n", 400},
      {"two origins", "GET / HTTP/1.1\r\nHost: a\r\nOrigin: http://a\r\norigin: http://b\r\n\r\n", 400},
      {"two tokens", "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer x\r\nAuthorization: Bearer y\r\n\r\n", 400},
      {"two window labels", "GET / HTTP/1.1\r\nHost: a\r\nX-Window-Label: main\r\nx-window-label: pill\r\n\r\n", 400},
      {"two ranges", "GET / HTTP/1.1\r\nHost: a\r\nRange: bytes=0-1\r\nRange: bytes=5-9\r\n\r\n", 400},
      {"two other fields", "GET / HTTP/1.1\r\nHost: a\r\nAccept: a\r\nAccept: b\r\n\r\n", 0},
      {"two codings fields",
       "POST /invoke/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"an unknown coding", "POST /invoke/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n{}", 501},
      {"a coding before chunked", "POST /invoke/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked not last", "POST /invoke/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n{}", 400},
      {"chunked twice", "POST /invoke/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"an empty coding", "POST /invoke/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ,chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked in capitals", "POST /invoke/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 0, 2},
      {"cut escape in the target", "GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"NUL in the target", "GET /a%00b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
  };
  HttpLimits limits;
  // Sets the limit to 1048576 bytes, so that the 2000000-byte row is over it whatever the default
  // is.
  limits.body_bytes = 1 << 20;
  for (const auto& c : cases) {
    auto got = parse_request(c.bytes, limits);
    EXPECT_EQ(got.status, c.status) << c.name;
    // complete and body_size are compared just for accepted requests, since a refused one has no
    // finished body to measure.
    if (c.status == 0) {
      EXPECT_TRUE(got.complete) << c.name;
      EXPECT_EQ(got.body_size, c.body) << c.name;
    }
  }
}

// Both requests arrive in one buffer. The first must end after its 2 body bytes, so that the "GET"
// behind them is neither taken into the body nor lost.
TEST(HttpRequest, a_pipelined_request_is_left_for_the_next_read) {
  const std::string first = "POST /invoke/a HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}";
  const std::string second = "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n";
  auto got = parse_request(first + second);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.consumed, first.size());
  auto next = parse_request(std::string_view(first + second).substr(got.consumed));
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.target, "/index.html");
}

// Escapes are decoded after the split into path and parameters: %7C becomes the bar in the command
// name, and in the query %2F becomes a slash and a plus sign a space. A name without "=" still
// counts as present.
TEST(HttpRequest, targets_decode_path_and_query) {
  auto t = parse_target("/invoke/plugin:store%7Cset?window=main&path=%2Fa+b%2Fc.wav&flag");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/invoke/plugin:store|set");
  EXPECT_EQ(t->param("window"), "main");
  EXPECT_EQ(t->param("path"), "/a b/c.wav");
  EXPECT_TRUE(t->has("flag"));
  EXPECT_FALSE(t->has("sig"));
}

// The file is 100 bytes long, so the last valid offset is 99 and longer ranges are cut to it. A
// range starting past the end, or an empty suffix, is unsatisfiable; a header that is malformed or
// uses another unit is ignored and the whole file is answered.
TEST(HttpRequest, byte_ranges_never_answer_more_than_the_file) {
  using K = RangeAnswer::Kind;
  // A thousand copies of 0-0 would merge into a single byte, yet the expected answer is the whole
  // file, so a long list is given up on instead of being merged.
  std::string thousand = "bytes=0-0";
  for (int i = 1; i < 1000; ++i) thousand += ",0-0";
  struct Case {
    std::string header;
    K kind;
    std::size_t first = 0, last = 0;
  };
  // For "0-9, 5-20,21-30" the first two overlap and give 0-20, then 21 follows directly on 20 and
  // extends it to 0-30. Ranges with a hole between them would need several parts, which this
  // answer cannot express.
  const Case cases[] = {
      {"bytes=0-9", K::part, 0, 9},
      {"bytes=90-", K::part, 90, 99},
      {"bytes=-10", K::part, 90, 99},
      {"bytes=-1000", K::part, 0, 99},
      {"bytes=0-999", K::part, 0, 99},
      {"bytes=0-9, 5-20,21-30", K::part, 0, 30},  // overlapping and adjacent merged
      {"bytes=0-9,50-59", K::whole},             // apart: the whole file
      {"bytes=200-300", K::unsatisfiable},
      {"bytes=200-", K::unsatisfiable},
      {"bytes=-0", K::unsatisfiable},
      {thousand, K::whole},
      {"bytes=5-1", K::whole},
      {"items=0-1", K::whole},
      {"bytes=a-b", K::whole},
  };
  for (const auto& c : cases) {
    auto got = answer_range(c.header, 100);
    // The label is cut to 40 characters because the header with a thousand ranges would flood the
    // failure message.
    EXPECT_EQ(got.kind, c.kind) << c.header.substr(0, 40);
    if (c.kind == K::part) {
      EXPECT_EQ(got.first, c.first) << c.header;
      EXPECT_EQ(got.last, c.last) << c.header;
    }
  }
}

}  // namespace
}  // namespace vl::shell
