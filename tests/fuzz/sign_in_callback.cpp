// The sign-in listener's reading of any request a local process sends: only a 200 ends the wait,
// a request that does not end it carries no outcome, and a code it gives is never empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.hpp"
#include "vantiro/sign_in.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (vl::fuzz::quiet_log(), true);
  (void)quiet;
  const std::string_view request(reinterpret_cast<const char*>(data), size < 8192 ? size : 8192);
  constexpr std::string_view kState = "Q2xvY2tTdGF0ZTEyMzQ1Njc4OTAxMjM0";
  const vl::vantiro::CallbackReply reply = vl::vantiro::read_callback_request(request, kState);
  if (reply.ends != (reply.status == 200)) std::abort();
  if (reply.status != 200 && reply.status != 400 && reply.status != 404) std::abort();
  if (!reply.ends && !std::holds_alternative<vl::vantiro::CallbackMismatch>(reply.outcome)) std::abort();
  if (const auto* code = std::get_if<vl::vantiro::CallbackCode>(&reply.outcome); code && code->code.empty()) std::abort();
  return 0;
}
