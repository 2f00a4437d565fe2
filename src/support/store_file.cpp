/*
 * Keeps JSON objects in memory, one shared instance per path, and loads and saves them without
 * losing text or values that could not be read. Opening goes through a map of weak pointers and a
 * load; readers and writers then work on the in-memory object, and saving turns it into text,
 * copies an unreadable original aside when needed, and replaces the file. Methods ending in
 * _locked expect the store's mutex to be held already. Locks are taken in one order: the map's
 * mutex, the store's, then that of the unreadable-key record.
 */
#include "support/store_file.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <map>
#include <vector>
#include <system_error>

#include "support/beneath.hpp"
#include "support/fs_util.hpp"
#include "support/log.hpp"

namespace vl {
namespace {

using Json = nlohmann::json;
constexpr const char* kTarget = "app_lib::store";

// Two spellings of one file map to one store; nothing is resolved through a link, so a link in
// the file's place is handled in its own folder.
std::filesystem::path store_key(const std::filesystem::path& path) {
  // Only the spelling is normalised: with "/w" as the working folder, "a/./b/../c.json" becomes
  // "/w/a/c.json". If the absolute path cannot be had, the path as given is normalised instead.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

// The parser's message without its "[json.exception...] " prefix.
std::string parse_message(const char* what) {
  std::string text = what;
  if (text.starts_with("[json.exception.")) {
    // The 2 covers "] " itself, so "[json.exception.parse_error.101] parse error" leaves "parse
    // error". Text without the closing "] " stays whole.
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace

// Reads nothing from disk; load_locked does that. The unreadable-key record is replaced by a fresh
// one when null, so other methods use it unchecked, while damaged_ may stay null and is tested
// before each report.
StoreFile::StoreFile(std::filesystem::path path, std::shared_ptr<DamagedFiles> damaged,
                     std::shared_ptr<Unreadable> unreadable, std::uintmax_t max_bytes)
    : path_(std::move(path)),
      damaged_(std::move(damaged)),
      unreadable_keys_(unreadable ? std::move(unreadable) : std::make_shared<Unreadable>()),
      max_bytes_(max_bytes),
      data_(std::make_unique<Json>(Json::object())) {}

// Defined here because the header only forward-declares the JSON type, and the unique_ptr needs
// the complete type to delete it.
StoreFile::~StoreFile() = default;

Result<std::shared_ptr<StoreFile>> StoreFiles::open(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  const auto key = store_key(path);
  std::lock_guard lock(mutex_);
  for (auto it = stores_.begin(); it != stores_.end();) {
    it = it->second.expired() ? stores_.erase(it) : std::next(it);
  }
  if (auto found = stores_.find(key); found != stores_.end()) {
    // The last owner may let go between the sweep above and this lock(); the store is then read
    // again below as if it had not been found.
    if (auto store = found->second.lock()) return store;
  }
  // This record is held by a strong pointer and outlives the store, so a value refused before the
  // store was closed is still marked when the file is opened again.
  auto& keys = unreadable_[key];
  if (!keys) keys = std::make_shared<StoreFile::Unreadable>();
  auto store = std::make_shared<StoreFile>(key, damaged_, keys, max_bytes);
  {
    std::lock_guard store_lock(store->mutex_);
    // A failed load returns from here, before the store enters the map, so the next open tries the
    // file afresh.
    VL_TRY(store->load_locked(/*keep_memory=*/false));
  }
  stores_[key] = store;
  return store;
}

Json StoreFile::snapshot() const {
  std::lock_guard lock(mutex_);
  return *data_;
}

std::optional<Json> StoreFile::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = data_->find(key);
  if (it == data_->end()) return std::nullopt;
  return *it;
}

bool StoreFile::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return data_->contains(key);
}

std::optional<std::string> StoreFile::unreadable() const {
  std::lock_guard lock(mutex_);
  return unreadable_file_;
}

// Called with mutex_ held, before the value changes. With only "a" marked, setting "b" changes
// nothing here, while setting "a" unmarks it and makes the next save copy the file first.
void StoreFile::replacing_locked(const std::string& key) {
  std::lock_guard keys(unreadable_keys_->mutex);
  if (unreadable_keys_->keys.erase(key)) unreadable_keys_->replaced = true;
}

void StoreFile::set(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  replacing_locked(key);
  (*data_)[key] = std::move(value);
}

bool StoreFile::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  replacing_locked(key);
  return data_->erase(key) > 0;
}

void StoreFile::clear() {
  std::lock_guard lock(mutex_);
  *data_ = Json::object();
  std::lock_guard keys(unreadable_keys_->mutex);
  // Clearing replaces every marked value at once, so one flag is enough; with no marks it stays as
  // it was.
  if (!unreadable_keys_->keys.empty()) unreadable_keys_->replaced = true;
  unreadable_keys_->keys.clear();
}

Status StoreFile::save() {
  std::lock_guard lock(mutex_);
  return save_locked();
}

Status StoreFile::reload() {
  std::lock_guard lock(mutex_);
  return load_locked(/*keep_memory=*/true);
}

// A missing file, or one set aside, is an empty store. A JSON object is the store. Any other
// text leaves the file as it is: the store opens empty with the reason, or, with `keep_memory`,
// the reload is refused and the store keeps what it held.
Status StoreFile::load_locked(bool keep_memory) {
  auto text = read_own_file(path_, max_bytes_, damaged_.get());
  // Returns before data_ is touched, so a read error leaves the store's contents alone.
  if (!text) return text.error();
  if (!*text) {
    *data_ = Json::object();
    unreadable_file_.reset();
    return ok();
  }
  std::string reason;
  if ((*text)->empty()) {
    reason = "the file is empty (0 bytes)";
  } else {
    try {
      Json parsed = Json::parse(**text);
      // Valid JSON such as [1] or 5 is refused too, because the other methods look values up by
      // key and need an object.
      if (parsed.is_object()) {
        *data_ = std::move(parsed);
        unreadable_file_.reset();
        return ok();
      }
      reason = "the file does not hold a JSON object";
    } catch (const Json::exception& e) {
      reason = "the file is not valid JSON (" + parse_message(e.what()) + ")";
    }
  }
  log::warn(kTarget, "The store file {} could not be read ({}); it is left as it is", path_.string(), reason);
  // Returns before data_ and unreadable_file_ change, which is how a refused reload keeps the
  // earlier contents.
  if (keep_memory)
    return fail(fmt::format("Failed to open store file {}: {}; it was left as it is", path_.string(), reason));
  *data_ = Json::object();
  if (damaged_) damaged_->add_unreadable({path_, reason});
  unreadable_file_ = std::move(reason);
  return ok();
}

// Works in three steps: copy the value under the lock, decode the copy without it, then lock again
// to mark a refusal. The mutex is not recursive, so a decoder that used this store while the lock
// was held would deadlock.
Status StoreFile::read_value(const std::string& key, const std::function<Status(const Json&)>& decode) {
  Json seen;
  {
    std::lock_guard lock(mutex_);
    auto it = data_->find(key);
    if (it == data_->end()) {
      // What this run set is readable; the rest of an unreadable file is not.
      if (unreadable_file_) return fail(*unreadable_file_);
      return ok();
    }
    seen = *it;
  }
  auto decoded = decode(seen);
  if (decoded) return decoded;
  std::lock_guard lock(mutex_);
  auto it = data_->find(key);
  // Another thread may have set or removed the key during decoding. The mark belongs only to a
  // value that is still the one refused.
  if (it != data_->end() && *it == seen) {
    std::lock_guard keys(unreadable_keys_->mutex);
    // insert reports true only for a key not yet marked, so reading the same bad value repeatedly
    // logs and reports it once.
    if (unreadable_keys_->keys.insert(key).second) {
      if (unreadable_keys_->reasons.empty())
        unreadable_keys_->reasons = fmt::format("the value of \"{}\" could not be read: {}", key, decoded.error_text());
      log::warn(kTarget, "The value of \"{}\" in {} could not be read ({}); it is left as it is", key,
                path_.string(), decoded.error_text());
      if (damaged_)
        damaged_->add_unreadable({path_, fmt::format("the value of \"{}\" could not be read: {}", key, decoded.error_text())});
    }
  }
  return decoded;
}

namespace {

// How deep the value nests (a scalar is 0), counted without recursion.
std::size_t nesting_depth(const Json& value) {
  std::size_t deepest = 0;
  // An explicit stack of nodes still to visit, each with the number of containers around it. For
  // {"a":[1]} the object is taken at depth 0 and gives 1, the array at depth 1 gives 2, and the
  // scalar is skipped, so the answer is 2. An empty object counts as 1.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// Past this the indentation would outgrow the values (two spaces a level on every line).
constexpr std::size_t kIndentedDepth = 16;

}  // namespace

// Expects mutex_ to be held. The text is built first, the old file copied next and the new one
// written last, so a failure before the write leaves the existing file in place.
Status StoreFile::save_locked() {
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec)
      return fail(fmt::format("Failed to create folder {}: {}", path_.parent_path().string(), ec.message()));
  }
  std::string text;
  try {
    text = nesting_depth(*data_) <= kIndentedDepth ? data_->dump(2) : data_->dump();
  } catch (const Json::exception& e) {
    // Invalid UTF-8 in a string value.
    return fail(fmt::format("Failed to write store file {}: {}", path_.string(), e.what()));
  }
  text.push_back('\n');
  // A file or a value left unreadable that this save replaces is copied aside first.
  std::unique_lock keys(unreadable_keys_->mutex);
  std::optional<std::string> copy_reason = unreadable_file_;
  // A marked value that was not replaced needs no copy: data_ still holds it and the save writes
  // it back.
  if (!copy_reason && unreadable_keys_->replaced) copy_reason = unreadable_keys_->reasons;
  keys.unlock();
  if (copy_reason) {
    auto current = read_own_file(path_, max_bytes_, damaged_.get());
    if (!current)
      return fail(fmt::format("Failed to write store file {}: {}", path_.string(), current.error_text()));
    // No content means there is no file left to preserve, and the save goes on without a copy.
    if (*current) {
      auto dir = fs::open_folder(path_.parent_path());
      // When the folder cannot be opened, its error takes the place of the copy's result, so both
      // failures end in the refusal below.
      auto kept = dir ? keep_copy_in(dir->get(), path_, **current) : Result<std::filesystem::path>(dir.error());
      if (!kept)
        return fail(fmt::format("Failed to write store file {}: a copy of what could not be read was not kept: {}",
                                path_.string(), kept.error_text()));
      if (damaged_) damaged_->add({path_, *kept, *copy_reason});
    }
  }
  VL_TRY(fs::write_file_atomic(path_, text));
  // The marks are cleared only once the write has succeeded; after a failed one they remain, and
  // the next save makes its copy again.
  unreadable_file_.reset();
  keys.lock();
  unreadable_keys_->replaced = false;
  // While another key is still marked, the reason is kept, since replacing that value later needs
  // it for its own copy.
  if (unreadable_keys_->keys.empty()) unreadable_keys_->reasons.clear();
  return ok();
}

}  // namespace vl
