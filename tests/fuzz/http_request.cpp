// The command bridge's request reader: the input is the raw bytes a peer sends on one connection
// (requests one after another, any bytes). Each request is read as the server reads it, with its
// limits and head checks; the input is also read as a request target and as a Range header of a
// 1000-byte file, whose answer must lie within the file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/http_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  vl::shell::HttpLimits limits;
  limits.body_bytes = 1 << 16;
  std::string_view rest = input;
  for (int requests = 0; requests < 64 && !rest.empty(); ++requests) {
    auto read = vl::shell::parse_request(rest, limits);
    if (read.consumed > rest.size()) std::abort();
    if (read.status != 0 || !read.complete || read.consumed == 0) break;
    if (read.body_size > limits.body_bytes) std::abort();
    rest.remove_prefix(read.consumed);
  }
  (void)vl::shell::parse_target(input);
  auto range = vl::shell::answer_range(input, 1000);
  if (range.kind == vl::shell::RangeAnswer::Kind::part && (range.first > range.last || range.last >= 1000)) std::abort();
  return 0;
}
