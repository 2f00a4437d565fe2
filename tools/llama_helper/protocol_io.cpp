/*
 * Carries the line protocol over raw descriptors: replies go to a private duplicate of standard
 * output, while input collects in a buffer that is handed out line by line.
 */
#include "protocol_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace llama_helper {

ProtocolIo::ProtocolIo() {
  std::fflush(stdout);
  // Asks for a descriptor of 3 or above, clear of the standard ones, and not inherited by executed
  // programs.
  out_fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out_fd_ < 0) out_fd_ = STDOUT_FILENO;
  else dup2(STDERR_FILENO, STDOUT_FILENO);
}

std::optional<std::string> ProtocolIo::read_line() {
  for (;;) {
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (ended_) {
      if (buffer_.empty()) return std::nullopt;
      // Hands out the unterminated rest; the swap empties the buffer, so the next call reports the
      // end.
      std::string line;
      line.swap(buffer_);
      return line;
    }
    char chunk[65536];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ProtocolIo::write_line(std::string_view line) {
  std::string data(line);
  data += '\n';
  std::size_t done = 0;
  // A pipe may accept part of the data, so writing resumes at `done`.
  while (done < data.size()) {
    const ssize_t n = ::write(out_fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace llama_helper
