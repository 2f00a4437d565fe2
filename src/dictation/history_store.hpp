#pragma once
// The dictation history and the phrase replacements, kept under "workspace" in the store file
// "dictation-history.json" of the application data folder. One object per program, built by the
// composition root. Reads take no lock; every change is one load-change-save under the store's
// own lock, rewrites the whole workspace and then emits "dictation-history-changed" (null
// payload). A change whose write fails leaves the open store and the file as they were, and emits
// nothing. All operations are safe from any thread; changes block their thread while they wait
// for the lock and while the file is written.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/history_records.hpp"
#include "support/result.hpp"

namespace vl {
class StoreFile;
class StoreFiles;
}  // namespace vl

namespace vl::dictation {

inline constexpr std::size_t kMaxHistoryEntries = 500;
inline constexpr std::size_t kMaxReplacements = 500;
inline constexpr std::size_t kMaxEditedTextChars = 50'000;

inline constexpr const char* kDictationHistoryChanged = "dictation-history-changed";
inline constexpr const char* kHistoryLockBroken = "poisoned lock: another task failed inside";
inline constexpr const char* kDictationNoLongerExists = "Dictation no longer exists";
inline constexpr const char* kEnterEditedTextLength = "Enter between 1 and 50,000 characters";
inline constexpr const char* kReplacementsFull = "You can save up to 500 phrases";

// "dictation-history.json" in the application data folder.
Result<std::filesystem::path> dictation_history_store_path();

// What an edit changed: the entry's text before it and the text it has now.
struct EditedText {
  std::string previous;
  std::string text;
};

class DictationHistoryStore {
 public:
  using PathSource = std::function<Result<std::filesystem::path>()>;
  // Sends one event with its payload to every window.
  using Emit = std::function<void(std::string_view event, const nlohmann::json& payload)>;

  DictationHistoryStore(std::shared_ptr<StoreFiles> stores, PathSource path, Emit emit);

  // The stored workspace (empty when nothing readable is stored), or the store's error text.
  Result<Workspace> load_dictation_history() const;
  // The stored replacements; an unreadable store gives none (the toggle's read for a new take).
  std::vector<Replacement> load_dictation_replacements() const;
  // The text of the entry with the greatest createdAt (the last of equal ones), or nothing when
  // there is none or the store cannot be read.
  std::optional<std::string> latest_dictation_text() const;

  // Puts the finished take first and keeps the newest 500; ids are not checked.
  Status record_dictation_history(Entry entry);
  // Sets the text of the first entry with `id`: the trimmed `text` (none counts as empty), or its
  // raw transcript when `restore` is set. The new text must hold 1 to 50,000 characters.
  Result<EditedText> edit_dictation_entry(std::string_view id, std::optional<std::string_view> text, bool restore);
  // Adds what learn_corrections_from_edit finds as learned replacements (skipping phrases already
  // present in any letter case, stopping at 500); answers how many were added. No pairs: nothing
  // is touched and the answer is 0.
  Result<std::size_t> store_learned_corrections(std::string_view before, std::string_view after);
  // Removes every entry with `id`, or every entry when none is given; replacements stay.
  Status delete_dictation_entries(std::optional<std::string_view> id);
  // Puts a deleted entry back by createdAt (newest first), unless its id is present, then keeps
  // the newest 500.
  Status restore_dictation_entry(Entry entry);
  // Updates the replacement whose heard phrase matches in any letter case (its corrected text,
  // learned cleared), else appends one; a new phrase is refused when 500 exist.
  Status save_dictation_replacement(std::string_view heard, std::string_view corrected);
  Status delete_dictation_replacement(std::string_view id);

 private:
  Result<std::shared_ptr<StoreFile>> open() const;
  static Result<Workspace> load_from(StoreFile& store);
  // The load-change-save frame every change runs in, under the lock.
  Status modify(const std::function<Status(Workspace&)>& change);
  Status save(StoreFile& store, const Workspace& workspace);

  std::shared_ptr<StoreFiles> stores_;
  PathSource path_;
  Emit emit_;
  // The open store, kept for the rest of the run once opened.
  mutable std::mutex open_mutex_;
  mutable std::shared_ptr<StoreFile> store_;
  // Serialises the changes; broken_ is set for good when a change ends by an exception.
  std::mutex change_mutex_;
  std::atomic<bool> broken_{false};
};

}  // namespace vl::dictation
