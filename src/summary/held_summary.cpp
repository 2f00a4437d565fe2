/*
 * Keeps a finished summary from being lost when the database cannot take it. A room is a file
 * whose disk blocks are allocated beforehand; keep() overwrites them with a JSON record, and the
 * destructor removes the file unless `leave_` is set. settle_held_summaries() later goes through
 * the files left behind and, for meetings whose process is still PENDING, stores the result or
 * marks the run as failed. The file's name does not matter to that pass, because the record
 * carries the meeting id itself.
 */
#include "summary/held_summary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <utility>

#include "database/repositories/summary.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace vl::summary {
namespace {

constexpr const char* kTarget = "app_lib::summary::held";

// The meeting's id when it is a plain file name, else its bytes in hex.
std::string room_name(const std::string& meeting_id) {
  // The allowed characters include no slash, and a leading dot is refused, so an id such as "../a"
  // or ".." cannot name something outside the folder.
  const bool plain = !meeting_id.empty() && meeting_id.size() <= 128 && meeting_id.front() != '.' &&
                     meeting_id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
                         std::string::npos;
  if (plain) return meeting_id + ".json";
  // Hex takes two characters per byte, so 120 bytes become 240 and the whole name 247, within the
  // usual limit of 255 for a file name.
  return "x-" + crypto::hex_encode(std::string_view(meeting_id).substr(0, 120)) + ".json";
}

std::string record_text(const HeldSummary& held, bool with_result) {
  nlohmann::ordered_json record;
  record["meetingId"] = held.meeting_id;
  record["error"] = held.error;
  // Without the result the record holds only the id and the error; settle_held_summaries() then
  // has nothing to store and goes straight to marking the run as failed.
  if (with_result && held.result) {
    record["result"] = *held.result;
    record["chunkCount"] = held.chunk_count;
    record["processingTime"] = held.processing_time;
    // A missing title is written as null, which read_record() takes as no title because it accepts
    // strings only.
    record["title"] = held.title ? nlohmann::ordered_json(*held.title) : nlohmann::ordered_json();
  }
  return json::dump_compact(record);
}

// Only the meeting id and the error are required. The result's companions are read when there is a
// result, and one of the wrong type keeps its default of 0, 0.0 or no title, so a damaged detail
// does not cost the summary.
std::optional<HeldSummary> read_record(const std::string& text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& v = *parsed;
  auto text_at = [&](const char* key) -> const std::string* {
    auto it = v.find(key);
    // Points into `parsed` without copying, so the pointer is good only until this function
    // returns.
    return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const auto* id = text_at("meetingId");
  const auto* error = text_at("error");
  if (!id || !error) return std::nullopt;
  HeldSummary held{*id, *error, std::nullopt, 0, 0.0, std::nullopt};
  if (const auto* result = text_at("result")) {
    held.result = *result;
    // The parser stores whole numbers without a minus sign as unsigned, so 3 is taken while -3 and
    // 3.0 are passed over.
    if (auto it = v.find("chunkCount"); it != v.end() && it->is_number_unsigned()) held.chunk_count = it->get<std::uint64_t>();
    if (auto it = v.find("processingTime"); it != v.end() && it->is_number()) held.processing_time = it->get<double>();
    if (const auto* title = text_at("title")) held.title = *title;
  }
  return held;
}

}  // namespace

std::string unsaved_summary_reason(std::string_view error) {
  // Recognises a full disk by wording, such as SQLite's "database or disk is full" or the system's
  // "No space left on device". The match is case-sensitive, and the error is quoted in the text
  // either way.
  const bool full = error.find("full") != std::string_view::npos || error.find("No space") != std::string_view::npos;
  return std::string("The summary was finished but could not be saved: ") +
         (full ? "the disk was full (" + std::string(error) + "). Please make room and generate it again."
               : std::string(error) + ". Please generate it again.");
}

// A failure here does not stop the caller: it is logged and a room without a file comes back, on
// which keep() returns false and giving up does nothing.
HeldSummaryRoom HeldSummaryRoom::reserve(const std::filesystem::path& data_dir, const std::string& meeting_id) {
  HeldSummaryRoom room;
  auto top = fs::open_folder(data_dir);
  // When the data folder cannot be opened its error is carried on, so the one check below covers
  // both steps.
  auto folder = top ? fs::open_folder_beneath(top->get(), kHeldSummariesDir, true) : Result<fs::Fd>(top.error());
  if (!folder) {
    log::warn(kTarget, "No room is set aside for the summary of {}: {}", meeting_id, folder.error_text());
    return room;
  }
  const std::string name = room_name(meeting_id);
  // Mode 0600 lets only the owner read the file, which may come to hold the text of a summary.
  auto made = fs::create_new_beneath(folder->get(), name, 0600);
  if (!made) {
    log::warn(kTarget, "No room is set aside for the summary of {}: {}", meeting_id, made.error_text());
    return room;
  }
  // The members are filled before the space is allocated, because give_up() needs them to remove
  // the file when the allocation fails.
  room.folder_ = std::move(*folder);
  room.name_ = name;
  room.fd_ = std::move(*made);
  // posix_fallocate returns the error number and does not set errno, hence strerror(taken). It
  // reserves real blocks, which a file merely extended with ftruncate would not have.
  if (int taken = ::posix_fallocate(room.fd_.get(), 0, static_cast<off_t>(kHeldSummaryRoom)); taken != 0) {
    log::warn(kTarget, "No room is set aside for the summary of {}: {}", meeting_id, std::strerror(taken));
    room.give_up();
  }
  return room;
}

HeldSummaryRoom& HeldSummaryRoom::operator=(HeldSummaryRoom&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced; afterwards this object's old file could no longer
    // be found and would stay on disk.
    give_up();
    fd_ = std::move(other.fd_);
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    kept_ = std::exchange(other.kept_, false);
    whole_ = std::exchange(other.whole_, false);
    leave_ = std::exchange(other.leave_, false);
  }
  return *this;
}

HeldSummaryRoom::~HeldSummaryRoom() {
  if (!leave_) give_up();
}

// Removes the room's file, unless another run's room has taken its name meanwhile.
void HeldSummaryRoom::give_up() {
  // Makes a second call harmless, for instance the destructor's after reserve() has already given
  // up.
  if (!fd_.valid()) return;
  // The open descriptor is compared with whatever now bears the name, by inode and device number;
  // only the same file is removed. A symbolic link is looked at itself and not followed, so a link
  // to this file does not match.
  struct stat mine {}, named {};
  if (::fstat(fd_.get(), &mine) == 0 && ::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
    (void)fs::remove_beneath(folder_.get(), name_);
  fd_.close();
  folder_.close();
  kept_ = false;
}

bool HeldSummaryRoom::keep(const HeldSummary& held) {
  if (!fd_.valid()) return false;
  std::string text = record_text(held, true);
  // A record of exactly kHeldSummaryRoom bytes still fits. The size is that of the JSON text, so
  // escaped characters and the other fields count too.
  whole_ = text.size() <= kHeldSummaryRoom;
  if (!whole_) {
    log::warn(kTarget, "The summary of {} ({} bytes) is longer than its room; only why it was not saved is kept",
              held.meeting_id, text.size());
    text = record_text(held, false);
  }
  // Written over the room's own blocks, then cut to its length: neither needs new space.
  const bool written = ::pwrite(fd_.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
                       ::ftruncate(fd_.get(), static_cast<off_t>(text.size())) == 0 && ::fdatasync(fd_.get()) == 0;
  if (!written) log::warn(kTarget, "The summary of {} could not be kept aside: {}", held.meeting_id, std::strerror(errno));
  // True only after fdatasync has succeeded, so a kept record has been handed to the disk and not
  // just to the system's cache.
  kept_ = written;
  return written;
}

// Each file is settled on its own: a `continue` after removal means it is done with, one without
// removal leaves it for a later pass. A folder that cannot be opened or listed ends the pass
// quietly.
void settle_held_summaries(const database::Pool& pool, const std::filesystem::path& data_dir) {
  auto top = fs::open_folder(data_dir);
  if (!top) return;
  auto folder = fs::open_folder_beneath(top->get(), kHeldSummariesDir);
  if (!folder) return;
  auto entries = fs::list_folder(folder->get());
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.kind != fs::FolderEntry::Kind::file || !entry.name.ends_with(".json")) continue;
    auto opened = fs::open_beneath(folder->get(), entry.name);
    // The size limit bounds the memory that a large stray file in the folder can cost.
    auto text = opened ? fs::read_all(opened->get(), 2 * kHeldSummaryRoom) : Result<std::string>(opened.error());
    // A room its run never needed, or one cut off while it was written: nothing to settle.
    auto held = text ? read_record(*text) : std::nullopt;
    if (!held) {
      (void)fs::remove_beneath(folder->get(), entry.name);
      continue;
    }
    auto row = database::get_summary_process(pool, held->meeting_id);
    // A failed query says nothing about the run, so the file stays; only an answer from the
    // database may lead to its removal.
    if (!row) {
      log::warn(kTarget, "The summary kept for {} waits for the next start: {}", held->meeting_id, row.error_text());
      continue;
    }
    // Its run ended otherwise (or its meeting is gone): the room is stale.
    if (!*row || (*row)->status != "PENDING") {
      (void)fs::remove_beneath(folder->get(), entry.name);
      continue;
    }
    // Begins with the error recorded when the summary was kept and is replaced by the newer one if
    // storing fails again below.
    std::string why = held->error;
    if (held->result) {
      // Stored first and removed after: if the program ends in between, the file is still there
      // and the next pass decides again by the row's status.
      auto stored = database::mark_summary_completed(pool, held->meeting_id, *held->result, held->chunk_count,
                                                     held->processing_time, held->title);
      if (stored) {
        log::info(kTarget, "The summary of {} that the program ended with unsaved is saved now", held->meeting_id);
        (void)fs::remove_beneath(folder->get(), entry.name);
        continue;
      }
      why = stored.error_text();
    }
    // When not even the failure can be written, the file stays with its result, and the next pass
    // tries to store the summary again.
    if (auto failed = database::mark_summary_failed(pool, held->meeting_id, unsaved_summary_reason(why)); !failed) {
      log::warn(kTarget, "The summary kept for {} waits for the next start: {}", held->meeting_id, failed.error_text());
      continue;
    }
    // Past this point the kept result is given up: the row now tells the person to generate the
    // summary again.
    log::warn(kTarget, "The summary of {} could not be saved and is marked as failed: {}", held->meeting_id, why);
    (void)fs::remove_beneath(folder->get(), entry.name);
  }
}

}  // namespace vl::summary
