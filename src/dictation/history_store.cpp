/*
 * Keeps the dictation history and replacements in one store value that is read and written whole.
 * Every change goes through modify, which takes the change lock, loads a fresh Workspace, applies
 * the caller's function to that copy and hands it to save. Because the function sees only a copy,
 * returning an error from it discards the change without touching the store. Reads share the open
 * store through open() but skip the change lock and the broken_ flag, so they still work after a
 * change has failed by an exception.
 */
#include "dictation/history_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

#include "dictation/corrections.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/store_file.hpp"
#include "support/text.hpp"

namespace vl::dictation {
namespace {

constexpr const char* kTarget = "app_lib::dictation::history";

bool same_phrase(std::string_view a, std::string_view b) { return text::to_lower(a) == text::to_lower(b); }

// Cuts from the back, so the list has to be newest first when this is called.
void keep_newest(std::vector<Entry>& entries) {
  if (entries.size() > kMaxHistoryEntries) entries.resize(kMaxHistoryEntries);
}

}  // namespace

Result<std::filesystem::path> dictation_history_store_path() {
  auto dir = paths::app_data_dir();
  if (!dir) return dir.error();
  return *dir / kDictationHistoryStore;
}

DictationHistoryStore::DictationHistoryStore(std::shared_ptr<StoreFiles> stores, PathSource path, Emit emit)
    : stores_(std::move(stores)), path_(std::move(path)), emit_(std::move(emit)) {}

namespace {

// 500 takes of some 16 KB each: far past what dictation makes, short of what would stall a start.
constexpr std::uintmax_t kHistoryMaxBytes = 16u << 20;

}  // namespace

// Only a success is remembered; after a failure the next call asks for the path and opens again.
// modify calls this with change_mutex_ held, so the lock order is change_mutex_, then open_mutex_,
// and code under open_mutex_ must not start a change.
Result<std::shared_ptr<StoreFile>> DictationHistoryStore::open() const {
  std::lock_guard lock(open_mutex_);
  if (store_) return store_;
  if (!stores_) return fail(kNoStoreFiles);
  auto path = path_();
  if (!path) return path.error();
  auto store = stores_->open(*path, kHistoryMaxBytes);
  if (!store) return store.error();
  store_ = *store;
  return store_;
}

// A value that cannot be read stays as it is, and so does the file: loads and changes fail.
Result<Workspace> DictationHistoryStore::load_from(StoreFile& store) {
  auto workspace = store.read_checked<Workspace>(kDictationHistoryKey, json::decode<Workspace>);
  if (!workspace) return fail("Could not read dictation history: " + workspace.error_text());
  return workspace->value_or(Workspace{});
}

Result<Workspace> DictationHistoryStore::load_dictation_history() const {
  auto store = open();
  if (!store) return store.error();
  return load_from(**store);
}

std::vector<Replacement> DictationHistoryStore::load_dictation_replacements() const {
  auto workspace = load_dictation_history();
  if (!workspace) return {};
  return std::move(workspace->replacements);
}

std::optional<std::string> DictationHistoryStore::latest_dictation_text() const {
  auto workspace = load_dictation_history();
  if (!workspace || workspace->entries.empty()) return std::nullopt;
  // createdAt is compared as text, which follows time only while all entries use one timestamp
  // format. The whole list is scanned, so the answer does not depend on the stored order.
  const Entry* latest = &workspace->entries.front();
  for (const Entry& e : workspace->entries)
    if (e.createdAt >= latest->createdAt) latest = &e;
  return latest->text;
}

// Runs under change_mutex_, so no other change can come between reading the previous value and
// putting it back. The JSON is built before the store is touched: an exception there leaves the
// old value in place.
Status DictationHistoryStore::save(StoreFile& store, const Workspace& workspace) {
  const nlohmann::json value = workspace.to_store_value();
  // The open store is shared with every reader: a failed write puts the old value back, so that
  // nothing this run reads or later writes holds a change that was refused.
  auto previous = store.get(kDictationHistoryKey);
  store.set(kDictationHistoryKey, value);
  if (auto saved = store.save(); !saved) {
    if (previous) store.set(kDictationHistoryKey, std::move(*previous));
    else store.remove(kDictationHistoryKey);
    log::warn(kTarget, "Dictation: could not save the history: {}", saved.error_text());
    return fail("Could not save dictation history: " + saved.error_text());
  }
  // The change is saved: a window that cannot be told does not make it fail.
  try {
    // change_mutex_ is still held here, so an emit_ that starts another change on this thread
    // would lock itself out. Loading is possible, since open_mutex_ is free again.
    if (emit_) emit_(kDictationHistoryChanged, nullptr);
  } catch (const std::exception& e) {
    log::warn(kTarget, "Dictation: could not announce the history change: {}", e.what());
  }
  return ok();
}

Status DictationHistoryStore::modify(const std::function<Status(Workspace&)>& change) {
  std::lock_guard lock(change_mutex_);
  // Tested after taking the lock, so a change that was waiting while another one threw is refused
  // too.
  if (broken_.load()) return fail(kHistoryLockBroken);
  try {
    auto store = open();
    if (!store) return store.error();
    auto workspace = load_from(**store);
    if (!workspace) return workspace.error();
    // An error returned by the change leaves here before save: nothing is written or announced,
    // and broken_ stays clear. Only exceptions set it.
    VL_TRY(change(*workspace));
    return save(**store, *workspace);
  } catch (const std::exception& e) {
    broken_.store(true);
    log::error(kTarget, "Dictation: history change failed: {}", e.what());
    return fail(std::string("Dictation history failed: ") + e.what());
  } catch (...) {
    broken_.store(true);
    return fail("Dictation history failed");
  }
}

Status DictationHistoryStore::record_dictation_history(Entry entry) {
  return modify([&entry](Workspace& w) {
    // The new take goes to the front whatever its createdAt. With 500 entries stored, the last one
    // in the list drops out.
    w.entries.insert(w.entries.begin(), std::move(entry));
    keep_newest(w.entries);
    return ok();
  });
}

Result<EditedText> DictationHistoryStore::edit_dictation_entry(std::string_view id, std::optional<std::string_view> text,
                                                               bool restore) {
  EditedText edited;
  VL_TRY(modify([&](Workspace& w) -> Status {
    auto found = std::find_if(w.entries.begin(), w.entries.end(), [id](const Entry& e) { return e.id == id; });
    if (found == w.entries.end()) return fail(kDictationNoLongerExists);
    // edited is filled before the length check, but an error from modify returns in its place, so
    // a caller gets it only once the change is saved.
    edited.previous = found->text;
    // A restore ignores the given text and takes rawText untrimmed. rawText itself is never
    // changed here, so an entry can be restored again after later edits.
    edited.text = restore ? found->rawText : std::string(text::trim(text.value_or(std::string_view())));
    const std::size_t chars = text::char_count(edited.text);
    if (chars < 1 || chars > kMaxEditedTextChars) return fail(kEnterEditedTextLength);
    found->text = edited.text;
    return ok();
  }));
  return edited;
}

Result<std::size_t> DictationHistoryStore::store_learned_corrections(std::string_view before, std::string_view after) {
  const std::vector<CorrectionPair> pairs = learn_corrections_from_edit(before, after);
  if (pairs.empty()) return std::size_t{0};
  std::size_t added = 0;
  VL_TRY(modify([&](Workspace& w) {
    for (const CorrectionPair& pair : pairs) {
      if (w.replacements.size() >= kMaxReplacements) break;
      // The test runs against the growing list, so a phrase that occurs twice among the pairs is
      // added once, with its first correction. An existing replacement keeps its correction.
      const bool known = std::any_of(w.replacements.begin(), w.replacements.end(),
                                     [&pair](const Replacement& r) { return same_phrase(r.heard, pair.heard); });
      if (known) continue;
      w.replacements.push_back({crypto::uuid_v4(), pair.heard, pair.corrected, true});
      ++added;
    }
    return ok();
  }));
  return added;
}

Status DictationHistoryStore::delete_dictation_entries(std::optional<std::string_view> id) {
  return modify([id](Workspace& w) {
    if (!id) w.entries.clear();
    else std::erase_if(w.entries, [id](const Entry& e) { return e.id == *id; });
    return ok();
  });
}

Status DictationHistoryStore::restore_dictation_entry(Entry entry) {
  return modify([&entry](Workspace& w) {
    // An entry whose id is present is not added, but the list is still sorted and saved.
    const bool present =
        std::any_of(w.entries.begin(), w.entries.end(), [&entry](const Entry& e) { return e.id == entry.id; });
    if (!present) w.entries.push_back(std::move(entry));
    // The stable sort keeps entries with equal createdAt in their present order, and a restored
    // one comes after its equals. If 500 newer entries exist, the restored one is cut off again
    // below.
    std::stable_sort(w.entries.begin(), w.entries.end(),
                     [](const Entry& a, const Entry& b) { return a.createdAt > b.createdAt; });
    keep_newest(w.entries);
    return ok();
  });
}

Status DictationHistoryStore::save_dictation_replacement(std::string_view heard, std::string_view corrected) {
  return modify([heard, corrected](Workspace& w) -> Status {
    for (Replacement& r : w.replacements) {
      if (!same_phrase(r.heard, heard)) continue;
      // The stored heard phrase keeps its own spelling. This path returns before the limit is
      // tested, so existing phrases can be changed even when the list is full.
      r.corrected = std::string(corrected);
      r.learned = false;
      return ok();
    }
    if (w.replacements.size() >= kMaxReplacements) return fail(kReplacementsFull);
    w.replacements.push_back({crypto::uuid_v4(), std::string(heard), std::string(corrected), false});
    return ok();
  });
}

Status DictationHistoryStore::delete_dictation_replacement(std::string_view id) {
  return modify([id](Workspace& w) {
    // An unknown id removes nothing and still counts as success.
    std::erase_if(w.replacements, [id](const Replacement& r) { return r.id == id; });
    return ok();
  });
}

}  // namespace vl::dictation
