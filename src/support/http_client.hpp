#pragma once
// Blocking HTTP(S) requests on libcurl. Each call uses its own handles, so send() is safe from
// any number of threads at once; run it on a blocking pool. A call can be cancelled from another
// thread through Request::cancelled, which is polled at least every 50 ms.
// Header values and query strings are never logged (API keys travel in them).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace vl::http {

// Kinds carried in Error::code by failed requests, so callers can tell them apart.
enum class ErrorKind : int {
  other = 1,
  connect_failed,     // refused, unreachable, name not resolved
  connect_timed_out,  // the connection was not made within Request::connect_timeout
  timed_out,          // the whole request took longer than Request::timeout
  stalled,            // nothing received for Request::stall_timeout (or first_byte_timeout)
  cancelled,          // Request::cancelled said so, or a callback returned false
  tls,                // handshake or certificate failure
  status,             // download_file only: the server answered with a refusing status
  mismatch,           // download_file only: size or SHA-256 differ from what was expected
  file_open,          // download_file only: the file could not be made or opened
  file_write,         // download_file only: the file could not be written (the last: error_kind reads up to it)
};

// The kind of a failure returned by this module (other for errors from elsewhere).
ErrorKind error_kind(const Error& error);

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// First header of that name, compared without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A header name is a non-empty token; a value holds no line break or other control character
// but tab (either would let outside text end the header early).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// A file sent as the whole request body.
struct BodyFile {
  std::filesystem::path path;
};

// One part of a multipart/form-data body: text data, or the contents of a file.
struct FormPart {
  std::string name;
  std::string data;                  // used when file is empty
  std::filesystem::path file;        // streamed from disk when set
  std::string filename;              // the part's file name; for files, defaults to the file's name
  std::string content_type;          // empty: libcurl's default
};
using Form = std::vector<FormPart>;

using Body = std::variant<std::monostate, std::string, BodyFile, Form>;

// Status line and headers of the final response (after redirects).
struct ResponseHead {
  int status = 0;
  Headers headers;
  std::optional<std::uint64_t> content_length;  // what the response announced, if anything

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct Response : ResponseHead {
  std::string body;  // empty when the request streamed it to Request::on_chunk
};

struct Request {
  std::string method = "GET";
  std::string url;  // http or https only
  Headers headers;
  Body body;

  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds timeout{0};          // the whole request; 0: no limit
  std::chrono::milliseconds stall_timeout{0};    // longest gap between received body bytes; 0: no limit
  // Longest wait for the first byte of the response's body once the request has gone out (the
  // head does not end it); 0: the stall limit applies from the start too.
  std::chrono::milliseconds first_byte_timeout{0};
  bool follow_redirects = true;
  int max_redirects = 10;

  // Called once with the final response's head, before any body chunk; false aborts (cancelled).
  std::function<bool(const ResponseHead&)> on_head;
  // When set, body chunks go here in order instead of into Response::body; false aborts.
  std::function<bool(std::string_view chunk)> on_chunk;
  // Bytes of the body received so far and the announced total (0 when unknown), after each chunk.
  std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
  // Polled during the transfer; true aborts it with ErrorKind::cancelled.
  std::function<bool()> cancelled;
};

// Performs the request. Any status is a successful result; failures are transport errors whose
// text reads well on its own ("Request timed out after 30s") and whose kind is in Error::code.
Result<Response> send(const Request& request);

// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_text(int status);

}  // namespace vl::http
