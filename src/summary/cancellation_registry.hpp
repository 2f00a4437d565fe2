#pragma once
// The map from meeting id to the cancellation token of that meeting's running summary. The
// registry only finds and sets tokens; the holders notice and stop. Safe from any thread.
#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/cancel_token.hpp"

namespace vl::summary {

struct SummaryRegistration {
  rt::CancelToken token;
  std::uint64_t id = 0;  // tells this registration from a later one of the same meeting
};

class SummaryCancellationRegistry {
 public:
  SummaryCancellationRegistry();
  ~SummaryCancellationRegistry();
  SummaryCancellationRegistry(const SummaryCancellationRegistry&) = delete;
  SummaryCancellationRegistry& operator=(const SummaryCancellationRegistry&) = delete;

  // A fresh unset token stored under the meeting id; an earlier entry is dropped unset. After
  // close() the token comes already set.
  SummaryRegistration register_meeting(std::string_view meeting_id);
  // Removes the entry only while it is still the one `registration` made, so an older job never
  // removes a newer job's token. True when it removed it.
  bool remove(std::string_view meeting_id, const SummaryRegistration& registration);
  // Sets the registered token: true when there was one.
  bool cancel(std::string_view meeting_id);
  // Sets every registered token and those of later registrations (the owner is shutting down).
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::summary
