#pragma once
// The process-wide map from meeting id to the cancellation token of that meeting's running summary.
// The registry only finds and sets tokens; the holders notice and stop. Safe from any thread.
#include <cstdint>
#include <string_view>

#include "runtime/cancel_token.hpp"

namespace vl::summary {

struct SummaryRegistration {
  rt::CancelToken token;
  std::uint64_t id = 0;  // tells this registration from a later one of the same meeting
};

class SummaryCancellationRegistry {
 public:
  static SummaryCancellationRegistry& instance();

  // A fresh unset token stored under the meeting id; an earlier entry is dropped unset.
  SummaryRegistration register_meeting(std::string_view meeting_id);
  // Removes the entry only while it is still the one `registration` made, so an older job never
  // removes a newer job's token. True when it removed it.
  bool remove(std::string_view meeting_id, const SummaryRegistration& registration);
  // Sets the registered token: true when there was one.
  bool cancel(std::string_view meeting_id);

 private:
  SummaryCancellationRegistry() = default;
  struct Impl;
  Impl& impl();
};

}  // namespace vl::summary
