#include "support/store_file.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <map>
#include <vector>
#include <system_error>

#include "support/fs_util.hpp"
#include "support/log.hpp"

namespace vl {
namespace {

using Json = nlohmann::json;

// Two spellings of one file must map to one store; the file and its folder may not exist yet.
std::filesystem::path canonical_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  auto key = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : key;
}

}  // namespace

StoreFile::StoreFile(std::filesystem::path path, std::shared_ptr<DamagedFiles> damaged,
                     std::shared_ptr<SetAsideKeys> set_aside_keys)
    : path_(std::move(path)),
      damaged_(std::move(damaged)),
      set_aside_keys_(set_aside_keys ? std::move(set_aside_keys) : std::make_shared<SetAsideKeys>()),
      data_(std::make_unique<Json>(Json::object())) {}

StoreFile::~StoreFile() = default;

Result<std::shared_ptr<StoreFile>> StoreFiles::open(const std::filesystem::path& path) {
  const auto key = canonical_key(path);
  std::lock_guard lock(mutex_);
  for (auto it = stores_.begin(); it != stores_.end();) {
    it = it->second.expired() ? stores_.erase(it) : std::next(it);
  }
  if (auto found = stores_.find(key); found != stores_.end()) {
    if (auto store = found->second.lock()) return store;
  }
  auto& keys = set_aside_[key];
  if (!keys) keys = std::make_shared<StoreFile::SetAsideKeys>();
  auto store = std::make_shared<StoreFile>(key, damaged_, keys);
  {
    std::lock_guard store_lock(store->mutex_);
    VL_TRY(store->load_locked(/*empty_when_damaged=*/true));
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

bool StoreFile::set_aside(const std::string& key) const {
  std::lock_guard lock(set_aside_keys_->mutex);
  return set_aside_keys_->keys.count(key) != 0;
}

void StoreFile::set(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  (*data_)[key] = std::move(value);
  std::lock_guard keys(set_aside_keys_->mutex);
  set_aside_keys_->keys.erase(key);
}

bool StoreFile::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  {
    std::lock_guard keys(set_aside_keys_->mutex);
    set_aside_keys_->keys.erase(key);
  }
  return data_->erase(key) > 0;
}

void StoreFile::clear() {
  std::lock_guard lock(mutex_);
  *data_ = Json::object();
  std::lock_guard keys(set_aside_keys_->mutex);
  set_aside_keys_->keys.clear();
}

Status StoreFile::save() {
  std::lock_guard lock(mutex_);
  return save_locked();
}

Status StoreFile::reload() {
  std::lock_guard lock(mutex_);
  return load_locked(/*empty_when_damaged=*/false);
}

// A missing file is an empty store. Anything else must be a JSON object; otherwise (also a 0-byte
// file, what an interrupted plain write leaves, and a folder in its place) the file is set aside
// and the store starts empty or keeps its memory. A file that cannot be read or set aside is
// refused and left as it is.
Status StoreFile::load_locked(bool empty_when_damaged) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path_, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    *data_ = Json::object();
    return ok();
  }
  const char* reason = nullptr;
  Json parsed;
  const auto kind = status.type();
  if (std::filesystem::is_directory(status)) {
    reason = "a folder is in its place";
  } else if (kind == std::filesystem::file_type::fifo || kind == std::filesystem::file_type::socket ||
             kind == std::filesystem::file_type::block || kind == std::filesystem::file_type::character) {
    reason = "a FIFO, device or socket is in its place";
  } else if (kind == std::filesystem::file_type::symlink &&
             !std::filesystem::is_regular_file(std::filesystem::status(path_, ec))) {
    reason = "a link that leads to no file is in its place";
  } else {
    auto text = fs::read_file(path_);
    if (!text) return fail(fmt::format("Failed to open store file {}: {}", path_.string(), text.error_text()));
    parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      *data_ = std::move(parsed);
      return ok();
    }
    reason = text->empty()             ? "the file was empty (0 bytes)"
             : parsed.is_discarded()   ? "the file is not valid JSON"
                                       : "the file does not hold a JSON object";
  }
  auto kept = set_aside_damaged(path_);
  if (!kept) return fail(fmt::format("Failed to open store file {}: {}", path_.string(), reason));
  if (damaged_) damaged_->add({path_, *kept, reason});
  if (!empty_when_damaged)
    return fail(fmt::format("Failed to open store file {}: {}; it was kept as {}", path_.string(), reason,
                            kept->string()));
  *data_ = Json::object();
  return ok();
}

void StoreFile::read_value(const std::string& key, const std::function<Status(const Json&)>& decode) {
  auto value = get(key);
  if (!value) return;
  if (auto decoded = decode(*value); !decoded) drop_damaged(key, *value, decoded.error_text());
}

void StoreFile::drop_damaged(const std::string& key, const Json& seen, const std::string& reason) {
  std::lock_guard lock(mutex_);
  auto it = data_->find(key);
  if (it == data_->end() || *it != seen) return;  // another reader set it aside already
  std::error_code ec;
  const bool on_disk = std::filesystem::exists(path_, ec);
  data_->erase(it);
  {
    std::lock_guard keys(set_aside_keys_->mutex);
    set_aside_keys_->keys.insert(key);
  }
  log::warn("app_lib::store", "The value of \"{}\" in {} could not be read ({}); its default is used", key,
            path_.string(), reason);
  if (!on_disk) return;
  // The file is copied before the value goes from it; a failed copy leaves the file as it is.
  if (!copied_as_ && damaged_) copied_as_ = damaged_->kept_as(path_);
  if (!copied_as_) {
    auto kept = set_aside_damaged(path_, /*copy=*/true);
    if (!kept) return;
    copied_as_ = *kept;
    if (damaged_) damaged_->add({path_, *kept, fmt::format("the value of \"{}\" could not be read: {}", key, reason)});
  }
  if (auto saved = save_locked(); !saved)
    log::warn("app_lib::store", "Could not save {} without its damaged value: {}", path_.string(), saved.error_text());
}

namespace {

// How deep the value nests (a scalar is 0), counted without recursion.
std::size_t nesting_depth(const Json& value) {
  std::size_t deepest = 0;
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
  return fs::write_file_atomic(path_, text);
}

}  // namespace vl
