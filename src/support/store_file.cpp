#include "support/store_file.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <map>
#include <vector>
#include <system_error>

#include "support/fs_util.hpp"

namespace vl {
namespace {

using nlohmann::json;

// Two spellings of one file must map to one store; the file and its folder may not exist yet.
std::filesystem::path canonical_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  auto key = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : key;
}

}  // namespace

StoreFile::StoreFile(std::filesystem::path path)
    : path_(std::move(path)), data_(std::make_unique<json>(json::object())) {}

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
  auto store = std::make_shared<StoreFile>(key);
  VL_TRY(store->reload());
  stores_[key] = store;
  return store;
}

json StoreFile::snapshot() const {
  std::lock_guard lock(mutex_);
  return *data_;
}

std::optional<json> StoreFile::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = data_->find(key);
  if (it == data_->end()) return std::nullopt;
  return *it;
}

bool StoreFile::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return data_->contains(key);
}

void StoreFile::set(const std::string& key, json value) {
  std::lock_guard lock(mutex_);
  (*data_)[key] = std::move(value);
}

bool StoreFile::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  return data_->erase(key) > 0;
}

void StoreFile::clear() {
  std::lock_guard lock(mutex_);
  *data_ = json::object();
}

Status StoreFile::save() {
  std::lock_guard lock(mutex_);
  return save_locked();
}

Status StoreFile::reload() {
  std::lock_guard lock(mutex_);
  return load_locked();
}

// A missing file and a 0-byte file are both an empty store (the latter is what an interrupted
// plain write leaves). Anything else must be a JSON object; otherwise the memory is kept as it
// was and the file is not touched.
Status StoreFile::load_locked() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec) && !ec) {
    *data_ = json::object();
    return ok();
  }
  auto text = fs::read_file(path_);
  if (!text) return fail(fmt::format("Failed to open store file {}: {}", path_.string(), text.error_text()));
  if (text->empty()) {
    *data_ = json::object();
    return ok();
  }
  json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded())
    return fail(fmt::format("Failed to open store file {}: the file is not valid JSON", path_.string()));
  if (!parsed.is_object())
    return fail(fmt::format("Failed to open store file {}: the file does not hold a JSON object",
                            path_.string()));
  *data_ = std::move(parsed);
  return ok();
}

namespace {

// How deep the value nests (a scalar is 0), counted without recursion.
std::size_t nesting_depth(const json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 0}};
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
  } catch (const json::exception& e) {
    // Invalid UTF-8 in a string value.
    return fail(fmt::format("Failed to write store file {}: {}", path_.string(), e.what()));
  }
  text.push_back('\n');
  return fs::write_file_atomic(path_, text);
}

}  // namespace vl
