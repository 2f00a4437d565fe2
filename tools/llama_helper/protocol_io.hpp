#pragma once
// The runner's two pipes. Standard output belongs to the protocol alone: the descriptor is taken
// over at start and descriptor 1 is pointed at standard error, so that whatever a library prints
// can never be mistaken for a reply.
#include <optional>
#include <string>
#include <string_view>

namespace llama_helper {

class ProtocolIo {
 public:
  // Takes over standard output (see above). Call once, before anything else prints.
  ProtocolIo();
  ProtocolIo(const ProtocolIo&) = delete;
  ProtocolIo& operator=(const ProtocolIo&) = delete;

  // The next line of standard input without its line feed (a carriage return before it is kept);
  // empty at the end of input or on a read error. A last line without a line feed is returned.
  std::optional<std::string> read_line();

  // Writes `line` and one line feed. False once the reader is gone.
  bool write_line(std::string_view line);

 private:
  int out_fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace llama_helper
