// The curl-backed transport of the HTTP module: requests and the URL parser. It links nothing of
// the program but the header helpers; the program logs around each call.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "http_curl/curl_transport.hpp"

namespace vl::http_curl {

using namespace vl::http;

namespace {

using Clock = std::chrono::steady_clock;

// Has to run before the first easy handle is made. The once_flag makes threads that send at the
// same moment wait until one of them has finished the setup, and later calls pass straight
// through.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The kind travels as the integer code of the Error, so a caller can tell a timeout from a cancel
// without reading the text.
Error make_error(ErrorKind kind, std::string text) { return Error(std::move(text), static_cast<int>(kind)); }

// Whole seconds are shown as seconds and the rest as milliseconds: 30000 gives "30s", 1500 gives
// "1500ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Line endings are cut only at the back, so the bare "\r\n" that closes a head becomes empty,
// which is how header_callback recognises it. The result points into the caller's text and lives
// no longer than that.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The free function is a template argument, not a stored pointer, so the handles below need no
// room for it.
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

// Detaches the easy handle before the multi handle is cleaned up, the order libcurl asks for.
// `easy` stays null until the handle was really added, so a failed setup removes nothing.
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
  // Held by reference: the request has to outlive the transfer.
  const Request& request;
  Response response;
  // The status and headers of the head being read. They move into `response` only when finish_head
  // accepts that head as the final one.
  int pending_status = 0;
  Headers pending_headers;
  // Set once the final head is accepted; header lines after that are trailers and are dropped.
  bool head_delivered = false;
  bool answered = false;               // a byte of the response's body has come
  bool aborted = false;                // a caller's callback said stop
  std::string callback_failure;        // a caller's callback threw
  std::uint64_t received = 0;
  curl_off_t last_dl = 0, last_ul = 0;
  Clock::time_point last_activity = Clock::now();

  explicit Transfer(const Request& r) : request(r) {}

  // Runs a caller's callback so that no exception unwinds through libcurl's C frames. False means
  // stop, and the two fields keep the reasons apart: `aborted` becomes a cancelled error in send,
  // `callback_failure` a handler failure.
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
    // For the heads 100, then 302 with a Location, then 200, a request that follows redirects
    // stores only the 200. A 304 without a Location is final even then, and so is the 302 when
    // redirects are not followed.
    const int status = pending_status;
    if (status >= 100 && status < 200) return true;
    if (request.follow_redirects && status >= 300 && status < 400 && find_header(pending_headers, "location"))
      return true;
    response.status = status;
    response.headers = std::move(pending_headers);
    pending_headers.clear();
    // The length is taken only when the whole value is one number that fits: "1234" gives 1234,
    // while "12, 12" or an overflowing value leaves content_length unset.
    if (auto length = find_header(response.headers, "content-length")) {
      std::uint64_t value = 0;
      auto text = trim(*length);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size()) response.content_length = value;
    }
    // Set before on_head runs, so on_head is not called a second time when body bytes arrive.
    head_delivered = true;
    if (!request.on_head) return true;
    return guarded([&] { return request.on_head(response); });
  }
};

// libcurl passes one complete header line per call. Returning anything but the line's size makes
// it end the transfer with a write error, which is how a stop from on_head takes effect.
size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The head ends no silence: a server may send it at once and then work for minutes before
  // the first byte of its answer (a model evaluating a long prompt).
  if (t.head_delivered) return n;  // trailers
  std::string_view line(data, n);
  // A status line opens a new head, so whatever an interim or redirect head left behind is dropped
  // here. "HTTP/1.1 404 Not Found" gives the three characters after the first space, 404; a line
  // without a space leaves the status 0.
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
  // Split at the first colon only, so a value such as a Location address keeps its own colons.
  t.pending_headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return n;
}

// Takes body bytes: marks the activity, makes sure the head went out first, then hands the bytes
// to on_chunk or gathers them. Returning 0 for a non-empty piece stops the transfer.
size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_activity = Clock::now();
  t.answered = true;
  // Body bytes without an accepted head: finish_head runs now on what was collected, with status
  // 200 if none was read.
  if (!t.head_delivered) {
    t.pending_status = t.pending_status ? t.pending_status : 200;
    if (!t.finish_head()) return 0;
  }
  t.received += n;
  const std::string_view chunk(data, n);
  // With on_chunk set the response's body stays empty. The view is valid only during the call, so
  // a callback that needs the bytes later has to copy them.
  if (t.request.on_chunk) {
    if (!t.guarded([&] { return t.request.on_chunk(chunk); })) return 0;
  } else {
    t.response.body.append(chunk);
  }
  if (t.request.on_progress) {
    // A total of 0 tells on_progress that the length is unknown. Its callback can stop the
    // transfer only by throwing, since the wrapper answers true.
    const std::uint64_t total = t.response.content_length.value_or(0);
    if (!t.guarded([&] { t.request.on_progress(t.received, total); return true; })) return 0;
  }
  return n;
}

// libcurl calls this also while nothing moves, so only changed counters count as activity. The
// upload counter matters here: during a long upload no body arrives, and without it the silence
// limit would strike. Cancelling is left to the loop in send.
int xferinfo_callback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (dlnow != t.last_dl || ulnow != t.last_ul) {
    t.last_dl = dlnow;
    t.last_ul = ulnow;
    t.last_activity = Clock::now();
  }
  return 0;
}

// Groups handshake, verification and certificate setup failures, so that they are reported as
// ErrorKind::tls and not among the other errors.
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

// Turns libcurl's result into the module's error kinds. The handle must still be alive, because
// the timeout case asks it how far the connection got.
Error transport_error(CURLcode rc, CURL* easy, const Request& req, const char* errbuf) {
  // libcurl does not fill the buffer for every failure; the generic text for the code then stands
  // in.
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT)
    return make_error(ErrorKind::connect_failed, detail);
  // One code covers both the connect and the total limit. A connect time of 0 means no connection
  // was made. With a connect limit of 10s and a total of 30s that is a connect timeout "after
  // 10s"; with a total of 5s the total ran out first, so it is reported as timed_out "after 5s".
  // Equal limits count as the total.
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connect_time = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
    const bool total_first =
        req.timeout.count() > 0 && (req.connect_timeout.count() == 0 || req.timeout <= req.connect_timeout);
    if (connect_time == 0 && !total_first) {
      // Without a limit of ours, libcurl's own default for connecting has struck, so its text is
      // used and no duration is named.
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
  // On failure the append returns null and leaves the old list intact. Keeping the old pointer
  // means the list is still freed, at the price of the one line.
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
  };
  // libcurl reads "Name;" as a header with an empty value, while "Name:" would remove the header.
  for (const auto& h : req.headers) add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  // No "Expect: 100-continue" round trip, and no invented Content-Type on raw bodies.
  if (!find_header(req.headers, "expect")) add("Expect:");
  // Applies to raw bodies only: a form needs the Content-Type that libcurl writes, because it
  // carries the multipart boundary.
  if (raw_body && !find_header(req.headers, "content-type")) add("Content-Type:");
  return HeaderList(list);
}

// Builds the multipart body for this easy handle. File parts are read during the transfer, not
// here, so the files have to stay in place until send is done.
Result<MimeHandle> build_form(CURL* easy, const Form& form) {
  MimeHandle mime(curl_mime_init(easy));
  if (!mime) return make_error(ErrorKind::other, "Failed to build form");
  for (const auto& p : form) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, p.name.c_str());
    if (!p.file.empty()) {
      std::error_code ec;
      // Refuses missing files and directories before anything is sent; an error from the check
      // itself also counts as not regular.
      if (!std::filesystem::is_regular_file(p.file, ec))
        return make_error(ErrorKind::other, "Failed to open upload file " + p.file.string());
      if (curl_mime_filedata(part, p.file.c_str()) != CURLE_OK)
        return make_error(ErrorKind::other, "Failed to open upload file " + p.file.string());
      // Has to follow curl_mime_filedata, which sets the remote name itself and would overwrite an
      // earlier one.
      curl_mime_filename(part, p.filename.empty() ? p.file.filename().c_str() : p.filename.c_str());
    } else {
      // The explicit size lets the data hold zero bytes.
      curl_mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
    }
    if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
  }
  return mime;
}

}  // namespace

// Runs one request to its end on the calling thread, with the caller's callbacks called from
// inside the loop. The body and header objects are declared before the multi handle, so the
// transfer is detached before they are freed. A stopped transfer answers an error and drops the
// gathered response; pieces already given to on_chunk stay with the caller.
Result<Response> send(const Request& req) {
  global_init();

  EasyHandle easy(curl_easy_init());
  if (!easy) return make_error(ErrorKind::other, "Failed to create HTTP client");
  CURL* h = easy.get();
  Transfer t(req);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Only these schemes are accepted, and the next line holds redirects to the same rule, so a
  // server cannot send the request on to a file: address.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which does not work well in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  // A proxy's answer to CONNECT would otherwise reach header_callback, and its 200 would be taken
  // for the final head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Zero leaves libcurl's default connect limit in force; for the total below, zero means no
  // limit.
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xferinfo_callback);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default; without this line xferinfo_callback would not run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  // Declared out here because libcurl reads from both during the loop below, long after the branch
  // that fills them.
  File upload;
  MimeHandle mime;
  const bool has_body = !std::holds_alternative<std::monostate>(req.body);
  if (const auto* text = std::get_if<std::string>(&req.body)) {
    // The size is given so that libcurl does not stop at a zero byte. The text is not copied, so
    // the request's body must stay unchanged until send returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, text->data());
  } else if (const auto* file = std::get_if<BodyFile>(&req.body)) {
    std::error_code ec;
    // A failed size query skips the open and ends in the same error. With no read function set,
    // libcurl reads the FILE given as READDATA.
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
    // The body options above already make the request a POST; this replaces only the method's
    // name, so a PUT is sent in the same way under its own name.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    // Naming HEAD as a custom method would leave libcurl waiting for a body that does not come.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    // A POST without a body still states a length of 0.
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
  // Set only after the add succeeded, so the destructor removes just what was added.
  m.easy = h;
  // The silence allowed now: the first-byte limit until the response's body begins, the stall
  // limit between its pieces after that.
  const auto silence_limit = [&req, &t] {
    // Without a first-byte limit the stall limit holds from the start. A chosen limit of 0
    // switches the check off.
    return !t.answered && req.first_byte_timeout.count() > 0 ? req.first_byte_timeout : req.stall_timeout;
  };
  // An unset limit counts as 200. The wait is a quarter of the shortest limit, held between 5 and
  // 50 ms: a stall limit of 100 ms gives 25, one of 30 s gives 50. A cancel is thus noticed in
  // about that time.
  const auto shortest = std::min(req.stall_timeout.count() > 0 ? req.stall_timeout.count() : 200L,
                                 req.first_byte_timeout.count() > 0 ? req.first_byte_timeout.count() : 200L);
  const int poll_ms = static_cast<int>(std::min<long>(50, std::max<long>(5, shortest / 4)));

  std::optional<Error> stopped;
  // Starts the silence clock afresh, so that the setup above does not count.
  t.last_activity = Clock::now();
  for (;;) {
    // Asked before the first perform, so a request cancelled beforehand sends nothing.
    if (req.cancelled && req.cancelled()) {
      stopped = make_error(ErrorKind::cancelled, "Request cancelled");
      break;
    }
    int running = 0;
    if (curl_multi_perform(m.multi, &running) != CURLM_OK) {
      stopped = make_error(ErrorKind::other, "HTTP transfer failed");
      break;
    }
    // Checked before the silence limit, so a transfer that has just finished is not reported as
    // stalled.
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
    // curl_multi_perform reports only faults of the multi handle; how the transfer itself ended
    // comes through this queue.
    while (CURLMsg* msg = curl_multi_info_read(m.multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    // The callbacks' reasons come before the code: a stop by a callback also shows up as a write
    // error and would otherwise be reported as a transport failure.
    if (!t.callback_failure.empty())
      stopped = make_error(ErrorKind::other, "Response handler failed: " + t.callback_failure);
    else if (t.aborted)
      stopped = make_error(ErrorKind::cancelled, "Request cancelled");
    else if (rc != CURLE_OK)
      stopped = transport_error(rc, h, req, errbuf);
  }
  if (stopped) return *stopped;
  // No final head was accepted, so the status is the last one libcurl knows.
  if (!t.head_delivered) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = static_cast<int>(code);
  }
  return std::move(t.response);
}

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// Reads one part; absent parts give an empty text.
std::string part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  // libcurl allocates the text, and it has to be released with curl_free.
  char* out = nullptr;
  if (curl_url_get(h, which, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string text(out);
  curl_free(out);
  return text;
}

// Tells a part that is there but empty from one that is absent, which part() cannot.
bool has_part(CURLU* h, CURLUPart which) {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(h, which, &out, 0);
  if (out) curl_free(out);
  return rc == CURLUE_OK;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

Result<url::Url> parse_url(std::string_view text) {
  UrlHandle h(curl_url());
  if (!h) return fail("Invalid URL: out of memory");
  // A string_view need not end in a zero byte, which curl_url_set expects.
  const std::string owned(text);
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(std::string("Invalid URL: ") + curl_url_strerror(rc));

  url::Url url;
  url.scheme = lower(part(h.get(), CURLUPART_SCHEME));
  url.host = lower(part(h.get(), CURLUPART_HOST));
  // Asked without the default-port flag, so it is true only when the text itself names a port,
  // even the scheme's usual one.
  url.explicit_port = has_part(h.get(), CURLUPART_PORT);
  const std::string port = part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // libcurl accepts only numeric ports up to 65535, so the conversion fits. A scheme with no known
  // default leaves the field as it was.
  if (!port.empty()) url.port = static_cast<std::uint16_t>(std::stoul(port));
  url.path = part(h.get(), CURLUPART_PATH);
  url.query = part(h.get(), CURLUPART_QUERY);
  url.fragment = part(h.get(), CURLUPART_FRAGMENT);
  url.has_userinfo = has_part(h.get(), CURLUPART_USER) || has_part(h.get(), CURLUPART_PASSWORD);
  // The address as libcurl puts it together from its parts, which may differ from the input's
  // spelling.
  url.text = part(h.get(), CURLUPART_URL);
  return url;
}

}  // namespace vl::http_curl
