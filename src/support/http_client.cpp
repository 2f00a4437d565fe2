#include "support/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "support/log.hpp"
#include "support/url.hpp"

namespace vl::http {
namespace {

constexpr const char* kTarget = "app_lib::http";
using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error make_error(ErrorKind kind, std::string text) { return Error(std::move(text), static_cast<int>(kind)); }

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using EasyHandle = std::unique_ptr<CURL, Deleter<CURL, curl_easy_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, Deleter<curl_slist, curl_slist_free_all>>;
using MimeHandle = std::unique_ptr<curl_mime, Deleter<curl_mime, curl_mime_free>>;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct MultiHandle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~MultiHandle() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// State shared with libcurl's callbacks for one request.
struct Transfer {
  const Request& request;
  Response response;
  int pending_status = 0;
  Headers pending_headers;
  bool head_delivered = false;
  bool answered = false;               // a byte of the response has come
  bool aborted = false;                // a caller's callback said stop
  std::string callback_failure;        // a caller's callback threw
  std::uint64_t received = 0;
  curl_off_t last_dl = 0, last_ul = 0;
  Clock::time_point last_activity = Clock::now();

  explicit Transfer(const Request& r) : request(r) {}

  bool guarded(const std::function<bool()>& call) {
    try {
      if (call()) return true;
      aborted = true;
    } catch (const std::exception& e) {
      callback_failure = e.what();
    } catch (...) {
      callback_failure = "unknown exception";
    }
    return false;
  }

  // The blank line after a response's headers: interim and followed-redirect heads are skipped.
  bool finish_head() {
    const int status = pending_status;
    if (status >= 100 && status < 200) return true;
    if (request.follow_redirects && status >= 300 && status < 400 && find_header(pending_headers, "location"))
      return true;
    response.status = status;
    response.headers = std::move(pending_headers);
    pending_headers.clear();
    if (auto length = find_header(response.headers, "content-length")) {
      std::uint64_t value = 0;
      auto text = trim(*length);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size()) response.content_length = value;
    }
    head_delivered = true;
    if (!request.on_head) return true;
    return guarded([&] { return request.on_head(response); });
  }
};

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_activity = Clock::now();
  t.answered = true;
  if (t.head_delivered) return n;  // trailers
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t.pending_headers.clear();
    t.pending_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t.pending_status);
    }
    return n;
  }
  if (trim(line).empty()) return t.finish_head() ? n : 0;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.pending_headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return n;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_activity = Clock::now();
  t.answered = true;
  if (!t.head_delivered) {
    t.pending_status = t.pending_status ? t.pending_status : 200;
    if (!t.finish_head()) return 0;
  }
  t.received += n;
  const std::string_view chunk(data, n);
  if (t.request.on_chunk) {
    if (!t.guarded([&] { return t.request.on_chunk(chunk); })) return 0;
  } else {
    t.response.body.append(chunk);
  }
  if (t.request.on_progress) {
    const std::uint64_t total = t.response.content_length.value_or(0);
    if (!t.guarded([&] { t.request.on_progress(t.received, total); return true; })) return 0;
  }
  return n;
}

int xferinfo_callback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (dlnow != t.last_dl || ulnow != t.last_ul) {
    t.last_dl = dlnow;
    t.last_ul = ulnow;
    t.last_activity = Clock::now();
  }
  return 0;
}

bool is_tls_error(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

Error transport_error(CURLcode rc, CURL* easy, const Request& req, const char* errbuf) {
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT)
    return make_error(ErrorKind::connect_failed, detail);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connect_time = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
    const bool total_first =
        req.timeout.count() > 0 && (req.connect_timeout.count() == 0 || req.timeout <= req.connect_timeout);
    if (connect_time == 0 && !total_first) {
      if (req.connect_timeout.count() > 0)
        return make_error(ErrorKind::connect_timed_out,
                          "Connection timed out after " + duration_text(req.connect_timeout));
      return make_error(ErrorKind::connect_timed_out, detail);
    }
    if (req.timeout.count() > 0)
      return make_error(ErrorKind::timed_out, "Request timed out after " + duration_text(req.timeout));
    return make_error(ErrorKind::timed_out, detail);
  }
  if (is_tls_error(rc)) return make_error(ErrorKind::tls, "TLS error: " + detail);
  return make_error(ErrorKind::other, detail);
}

// Builds the header list; an empty value is sent as an empty header, not as a removal.
HeaderList header_list(const Request& req, bool raw_body) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
  };
  for (const auto& h : req.headers) add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  // No "Expect: 100-continue" round trip, and no invented Content-Type on raw bodies.
  if (!find_header(req.headers, "expect")) add("Expect:");
  if (raw_body && !find_header(req.headers, "content-type")) add("Content-Type:");
  return HeaderList(list);
}

Result<MimeHandle> build_form(CURL* easy, const Form& form) {
  MimeHandle mime(curl_mime_init(easy));
  if (!mime) return make_error(ErrorKind::other, "Failed to build form");
  for (const auto& p : form) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, p.name.c_str());
    if (!p.file.empty()) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(p.file, ec))
        return make_error(ErrorKind::other, "Failed to open upload file " + p.file.string());
      if (curl_mime_filedata(part, p.file.c_str()) != CURLE_OK)
        return make_error(ErrorKind::other, "Failed to open upload file " + p.file.string());
      curl_mime_filename(part, p.filename.empty() ? p.file.filename().c_str() : p.filename.c_str());
    } else {
      curl_mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
    }
    if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
  }
  return mime;
}

}  // namespace

ErrorKind error_kind(const Error& error) {
  if (error.code >= static_cast<int>(ErrorKind::other) && error.code <= static_cast<int>(ErrorKind::mismatch))
    return static_cast<ErrorKind>(error.code);
  return ErrorKind::other;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0)
      return std::string_view(h.value);
  return std::nullopt;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSymbols.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

Result<Response> send(const Request& req) {
  global_init();
  auto parsed = url::parse_http(req.url);
  if (!parsed) return make_error(ErrorKind::other, parsed.error_text());
  const std::string where = parsed->host + parsed->path;
  vl::log::debug(kTarget, "{} {}", req.method, where);

  EasyHandle easy(curl_easy_init());
  if (!easy) return make_error(ErrorKind::other, "Failed to create HTTP client");
  CURL* h = easy.get();
  Transfer t(req);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xferinfo_callback);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  File upload;
  MimeHandle mime;
  const bool has_body = !std::holds_alternative<std::monostate>(req.body);
  if (const auto* text = std::get_if<std::string>(&req.body)) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, text->data());
  } else if (const auto* file = std::get_if<BodyFile>(&req.body)) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file->path, ec);
    upload.reset(ec ? nullptr : std::fopen(file->path.c_str(), "rb"));
    if (!upload) return make_error(ErrorKind::other, "Failed to open upload file " + file->path.string());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_READDATA, upload.get());
  } else if (const auto* form = std::get_if<Form>(&req.body)) {
    auto built = build_form(h, *form);
    if (!built) return built.error();
    mime = std::move(built).value();
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  }
  if (has_body) {
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  HeaderList headers = header_list(req, has_body && !mime);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // The multi interface lets us wake every few milliseconds to honour cancel and stall limits,
  // which the easy interface only checks about once a second while a peer is silent.
  MultiHandle m;
  m.multi = curl_multi_init();
  if (!m.multi || curl_multi_add_handle(m.multi, h) != CURLM_OK)
    return make_error(ErrorKind::other, "Failed to create HTTP client");
  m.easy = h;
  // The silence allowed now: the first-byte limit until the response begins, the stall limit after.
  const auto silence_limit = [&req, &t] {
    return !t.answered && req.first_byte_timeout.count() > 0 ? req.first_byte_timeout : req.stall_timeout;
  };
  const auto shortest = std::min(req.stall_timeout.count() > 0 ? req.stall_timeout.count() : 200L,
                                 req.first_byte_timeout.count() > 0 ? req.first_byte_timeout.count() : 200L);
  const int poll_ms = static_cast<int>(std::min<long>(50, std::max<long>(5, shortest / 4)));

  std::optional<Error> stopped;
  t.last_activity = Clock::now();
  for (;;) {
    if (req.cancelled && req.cancelled()) {
      stopped = make_error(ErrorKind::cancelled, "Request cancelled");
      break;
    }
    int running = 0;
    if (curl_multi_perform(m.multi, &running) != CURLM_OK) {
      stopped = make_error(ErrorKind::other, "HTTP transfer failed");
      break;
    }
    if (running == 0) break;
    if (const auto limit = silence_limit(); limit.count() > 0 && Clock::now() - t.last_activity > limit) {
      stopped = make_error(ErrorKind::stalled, "No data received for " + duration_text(limit));
      break;
    }
    curl_multi_poll(m.multi, nullptr, 0, poll_ms, nullptr);
  }

  CURLcode rc = CURLE_OK;
  if (!stopped) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m.multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    if (!t.callback_failure.empty())
      stopped = make_error(ErrorKind::other, "Response handler failed: " + t.callback_failure);
    else if (t.aborted)
      stopped = make_error(ErrorKind::cancelled, "Request cancelled");
    else if (rc != CURLE_OK)
      stopped = transport_error(rc, h, req, errbuf);
  }
  if (stopped) {
    vl::log::debug(kTarget, "{} {} failed: {}", req.method, where, stopped->message);
    return *stopped;
  }
  if (!t.head_delivered) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = static_cast<int>(code);
  }
  vl::log::debug(kTarget, "{} {} -> {}", req.method, where, t.response.status);
  return std::move(t.response);
}

std::string status_text(int status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

}  // namespace vl::http
