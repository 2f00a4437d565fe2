#pragma once
// Room in the data folder set aside for one summary run from its start, so that a finished
// summary the library cannot take (the disk is full) outlives the program: it is written into the
// room, which needs no new space, and the next start stores it, or ends the run as failed with
// the true reason when it cannot.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.hpp"
#include "support/beneath.hpp"

namespace vl::summary {

inline constexpr const char* kHeldSummariesDir = "held_summaries";
// Enough for any summary a model writes; a longer one keeps only why it was not saved.
inline constexpr std::size_t kHeldSummaryRoom = std::size_t{1} << 20;

struct HeldSummary {
  std::string meeting_id;
  std::string error;                  // why the library did not take it
  std::optional<std::string> result;  // the result JSON; none when it did not fit the room
  std::uint64_t chunk_count = 0;
  double processing_time = 0.0;
  std::optional<std::string> title;
};

// The failure text of a finished summary the library did not take, from the library's error.
std::string unsaved_summary_reason(std::string_view error);

class HeldSummaryRoom {
 public:
  // An invalid room (the reason logged) when the folder or the room cannot be had.
  static HeldSummaryRoom reserve(const std::filesystem::path& data_dir, const std::string& meeting_id);

  HeldSummaryRoom() = default;
  HeldSummaryRoom(HeldSummaryRoom&& other) noexcept = default;
  HeldSummaryRoom& operator=(HeldSummaryRoom&& other) noexcept;
  HeldSummaryRoom(const HeldSummaryRoom&) = delete;
  HeldSummaryRoom& operator=(const HeldSummaryRoom&) = delete;
  // Gives the room up unless leave_for_next_start() was called.
  ~HeldSummaryRoom();

  bool valid() const { return fd_.valid(); }
  // Writes `held` into the room, without its result when that does not fit; false when nothing
  // could be written.
  bool keep(const HeldSummary& held);
  bool kept() const { return kept_; }
  // Kept with its result, not only why it was not saved.
  bool kept_whole() const { return kept_ && whole_; }
  // The program ends with the summary unsaved: the room stays for the next start.
  void leave_for_next_start() { leave_ = kept_; }

 private:
  void give_up();
  fs::Fd fd_;
  fs::Fd folder_;     // the rooms' folder, which the name is in
  std::string name_;
  bool kept_ = false;
  bool whole_ = false;
  bool leave_ = false;
};

// At start, before any run: stores each summary a room holds whose run is still pending, or ends
// that run as failed with why it was not saved. A room stays only while neither can be written.
void settle_held_summaries(const database::Pool& pool, const std::filesystem::path& data_dir);

}  // namespace vl::summary
