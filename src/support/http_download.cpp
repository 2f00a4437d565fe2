/*
 * Fetches a URL in up to two requests, then checks the result and moves it into place.
 * download_file picks the byte to continue from and hands each request to an Attempt, whose
 * callbacks run during send() and note in member flags why they stopped. Attempt::run reads those
 * flags once the file is closed and answers complete, restart or an error. A restart drops the
 * .part and asks again from byte 0; a complete .part goes to verify_and_move.
 */
#include "support/http_download.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "support/crypto.hpp"
#include "support/errno_text.hpp"
#include "support/log.hpp"
#include "support/url.hpp"

namespace vl::http {
namespace {

constexpr const char* kTarget = "app_lib::http::download";
namespace fs = std::filesystem;

// The kind travels as the error's integer code; error_kind() turns it back, which download_file
// needs to recognise a cancellation.
Error make_error(ErrorKind kind, std::string text) { return Error(std::move(text), static_cast<int>(kind)); }

struct FileCloser {
  // unique_ptr skips the deleter for a null pointer, so a failed fopen never reaches fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The whole text must be digits: "200" gives 200, while "", "*", "12x" and a value past 64 bits
// give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "bytes 100-199/200" or "bytes */200": the first byte and the complete length, where given.
struct ContentRange {
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> total;
};

ContentRange parse_content_range(std::string_view value) {
  ContentRange out;
  if (value.rfind("bytes ", 0) != 0) return out;
  value.remove_prefix(6);
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return out;
  out.total = number(value.substr(slash + 1));
  const auto range = value.substr(0, slash);
  const auto dash = range.find('-');
  if (dash != std::string_view::npos) out.start = number(range.substr(0, dash));
  return out;
}

std::string lower(std::string text) {
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

enum class Outcome { complete, restart };

// One request. Writes into the .part and tells whether the file is complete or must start over.
class Attempt {
 public:
  // Only references to url, part and options are kept, so they must outlive the Attempt.
  Attempt(const std::string& url, const fs::path& part, std::uint64_t offset, const DownloadOptions& o)
      : url_(url), part_(part), offset_(offset), options_(o) {}

  Result<Outcome> run() {
    Request req;
    req.url = url_;
    req.headers = options_.headers;
    // An offset of 100 sends "bytes=100-", everything from the 101st byte on.
    if (offset_ > 0) req.headers.push_back({"Range", "bytes=" + std::to_string(offset_) + "-"});
    req.connect_timeout = options_.connect_timeout;
    req.timeout = options_.timeout;
    req.stall_timeout = options_.stall_timeout;
    req.max_redirects = options_.max_redirects;
    req.cancelled = options_.cancelled;
    req.on_head = [this](const ResponseHead& head) { return on_head(head); };
    req.on_chunk = [this](std::string_view chunk) { return on_chunk(chunk); };
    req.on_progress = [this](std::uint64_t received, std::uint64_t) {
      if (options_.on_progress) options_.on_progress(base_ + received, total_);
    };
    auto sent = send(req);
    // Closing comes before any result, because verify_and_move reads the file by path and buffered
    // bytes must be on disk by then.
    const bool closed_ok = close();
    // Causes noted by the callbacks are tested before send()'s own error, so a request they
    // stopped is reported by its real reason.
    if (!write_error_.empty()) return make_error(write_kind_, write_error_);
    if (restart_) return Outcome::restart;
    if (already_complete_) return Outcome::complete;
    if (refused_status_) return make_error(ErrorKind::status, "HTTP " + status_text(refused_status_));
    if (!sent) return sent.error();
    if (!out_was_opened_) return make_error(ErrorKind::other, "Download ended without a response body");
    if (!closed_ok) return make_error(ErrorKind::file_write, "Failed to write " + part_.string() + ": " + errno_text(errno));
    return Outcome::complete;
  }

  std::uint64_t kept_bytes() const { return base_; }

 private:
  // Each return of false first sets a flag or error text that run() reads. The .part is not opened
  // until the status is accepted, so a refusal leaves its bytes alone.
  bool on_head(const ResponseHead& head) {
    const int status = head.status;
    if (status == 416 && offset_ > 0) {
      // The range starts at or past the end: either the .part is already whole, or it is not
      // this file at all and must go.
      const auto range = head.header("content-range");
      const auto total = range ? parse_content_range(*range).total : std::nullopt;
      const auto known = total ? total : options_.expected_size;
      if (known && *known == offset_) {
        already_complete_ = true;
        base_ = offset_;
      } else {
        restart_ = true;
      }
      tell(already_complete_ ? RangeAnswer::whole : RangeAnswer::restart, 0);
      return false;
    }
    if (status < 200 || status > 299) {
      refused_status_ = status;
      return false;
    }
    // "wb" empties an old .part, as needed when a 200 answer carries the whole file: appending
    // would put it after the old bytes.
    const char* mode = "wb";
    if (status == 206) {
      const auto range = head.header("content-range");
      const auto start = range ? parse_content_range(*range).start : std::nullopt;
      // Appending is right only if the body begins exactly at offset_, so a 206 without a readable
      // start is turned down too.
      if (!start || *start != offset_) {
        vl::log::warn(kTarget, "server resumed at an unexpected offset; starting over");
        restart_ = true;
        return false;
      }
      mode = offset_ > 0 ? "ab" : "wb";
      base_ = offset_;
      tell(RangeAnswer::resumed, head.content_length.value_or(0));
    } else if (offset_ > 0) {
      vl::log::info(kTarget, "server ignored the range request; starting over");
      tell(RangeAnswer::ignored, 0);
    }
    out_.reset(std::fopen(part_.c_str(), mode));
    if (!out_) {
      write_error_ = "Failed to open " + part_.string() + ": " + errno_text(errno);
      write_kind_ = ErrorKind::file_open;
      return false;
    }
    out_was_opened_ = true;
    // Content-Length covers only this body: with 100 bytes kept and 100 to come the total is 200.
    total_ = head.content_length ? base_ + *head.content_length : options_.expected_size.value_or(0);
    if (options_.on_response) options_.on_response(status, total_);
    return true;
  }

  void tell(RangeAnswer answer, std::uint64_t remaining) const {
    // A download from byte 0 made no range request, so there is no answer to tell.
    if (offset_ > 0 && options_.on_range_answer) options_.on_range_answer(answer, offset_, remaining);
  }

  bool on_chunk(std::string_view chunk) {
    // Needs out_ open, which on_head ensures before it returns true.
    if (std::fwrite(chunk.data(), 1, chunk.size(), out_.get()) != chunk.size()) {
      write_error_ = "Failed to write " + part_.string() + ": " + errno_text(errno);
      write_kind_ = ErrorKind::file_write;
      return false;
    }
    return true;
  }

  bool close() {
    if (!out_) return true;
    const bool flushed = std::fflush(out_.get()) == 0;
    // release() gives up ownership so the deleter does not close the file twice. A failed flush
    // counts as failure even if fclose succeeds.
    return std::fclose(out_.release()) == 0 && flushed;
  }

  const std::string& url_;
  const fs::path& part_;
  const std::uint64_t offset_;
  const DownloadOptions& options_;
  File out_;
  bool out_was_opened_ = false;
  bool restart_ = false;
  bool already_complete_ = false;
  int refused_status_ = 0;
  std::string write_error_;
  ErrorKind write_kind_ = ErrorKind::other;
  // Bytes kept from the earlier .part; stays 0 unless the server resumed it or it was already
  // whole.
  std::uint64_t base_ = 0;
  std::uint64_t total_ = 0;
};

void remove_quietly(const fs::path& path) {
  // The error is dropped on purpose: a .part that is not there is no failure.
  std::error_code ec;
  fs::remove(path, ec);
}

// Runs the size test before the costlier hash and the caller's check. A mismatch removes the
// .part, since a later call would otherwise continue from wrong bytes.
Result<Downloaded> verify_and_move(const fs::path& part, const fs::path& dest, const DownloadOptions& options,
                                   std::uint64_t resumed_from) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(part, ec);
  if (ec) return make_error(ErrorKind::other, "Failed to read " + part.string() + ": " + ec.message());
  if (options.expected_size && size != *options.expected_size) {
    remove_quietly(part);
    return make_error(ErrorKind::mismatch, "Downloaded file has " + std::to_string(size) + " bytes, expected " +
                                               std::to_string(*options.expected_size));
  }
  if (!options.expected_sha256.empty()) {
    auto digest = crypto::sha256_file_hex(part);
    if (!digest) return make_error(ErrorKind::other, digest.error_text());
    const std::string& actual = *digest;
    // Only the expected digest is lowered, so the comparison relies on sha256_file_hex giving
    // lower-case digits.
    const std::string expected = lower(options.expected_sha256);
    if (actual != expected) {
      remove_quietly(part);
      return make_error(ErrorKind::mismatch, "SHA-256 mismatch: expected " + expected + ", got " + actual);
    }
  }
  if (options.check) {
    if (auto refused = options.check(part, size)) {
      remove_quietly(part);
      return make_error(ErrorKind::mismatch, *refused);
    }
  }
  // The .part sits in dest's own folder, so this is a rename within one directory, and on POSIX it
  // replaces an existing dest in one step.
  fs::rename(part, dest, ec);
  if (ec) return make_error(ErrorKind::other, "Failed to move " + part.string() + " to " + dest.string() + ": " + ec.message());
  return Downloaded{dest, size, resumed_from};
}

}  // namespace

fs::path part_path(const fs::path& dest) {
  fs::path part = dest;
  // += extends the file name itself, "a.zip" to "a.zip.part"; /= would name a child of dest.
  part += ".part";
  return part;
}

Result<Downloaded> download_file(const std::string& url, const fs::path& dest, const DownloadOptions& options) {
  const fs::path part = part_path(dest);
  std::error_code ec;
  std::uint64_t offset = 0;
  if (options.resume && fs::is_regular_file(part, ec)) offset = fs::file_size(part, ec);
  if (ec) offset = 0;
  // A .part longer than the expected size cannot be the start of this file. One of equal size is
  // still sent as an offset, and a 416 answer then confirms it as whole.
  if (options.expected_size && offset > *options.expected_size) offset = 0;
  // Offset 0 covers resume switched off and a .part that is missing, empty, unreadable in size or
  // too long.
  if (offset == 0) remove_quietly(part);
  if (auto parsed = url::parse_http(url))
    vl::log::debug(kTarget, "download {}{} from byte {}", parsed->host, parsed->path, offset);

  // A second request is made at most once: when the server cannot continue the .part.
  for (int round = 0; round < 2; ++round) {
    Attempt attempt(url, part, offset, options);
    auto outcome = attempt.run();
    if (!outcome) {
      const bool cancelled = error_kind(outcome.error()) == ErrorKind::cancelled;
      // With resume on, a failed .part stays for a later call, except after a cancellation when
      // the caller asked for its removal.
      if (!options.resume || (cancelled && options.remove_part_on_cancel)) remove_quietly(part);
      return outcome.error();
    }
    if (*outcome == Outcome::complete) return verify_and_move(part, dest, options, attempt.kept_bytes());
    remove_quietly(part);
    // The next round sends no Range header, so a plain 200 answer is accepted.
    offset = 0;
  }
  // Reached when the second round asks for a restart too, as when a 206 answers the request
  // without a range but does not start at byte 0.
  return make_error(ErrorKind::other, "Server could not resume or restart the download");
}

}  // namespace vl::http
