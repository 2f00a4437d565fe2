#include "support/damaged_files.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "support/log.hpp"

namespace vl {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::store";

std::string utc_stamp() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss time{now - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

}  // namespace

fs::path aside_path(const fs::path& file, std::string_view label) {
  fs::path base = file;
  base += fmt::format(".{}-{}", label, utc_stamp());
  fs::path candidate = base;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = base;
    candidate += "-" + std::to_string(n);
  }
  return candidate;
}

Result<fs::path> set_aside_damaged(const fs::path& file, bool copy) {
  const fs::path target = aside_path(file, "damaged");
  std::error_code ec;
  if (copy) fs::copy_file(file, target, fs::copy_options::none, ec);
  else fs::rename(file, target, ec);
  if (ec) {
    log::warn(kTarget, "Could not set the damaged file {} aside: {}", file.string(), ec.message());
    return fail(fmt::format("Could not set {} aside: {}", file.string(), ec.message()));
  }
  log::warn(kTarget, "Set the damaged file {} aside as {}", file.string(), target.string());
  return target;
}

void DamagedFiles::add(SetAsideFile file) {
  std::lock_guard lock(mutex_);
  all_.push_back(file);
  untold_.push_back(std::move(file));
}

std::optional<fs::path> DamagedFiles::kept_as(const fs::path& file) {
  std::lock_guard lock(mutex_);
  for (const SetAsideFile& kept : all_)
    if (kept.file == file) return kept.kept_as;
  return std::nullopt;
}

std::vector<SetAsideFile> DamagedFiles::take_new() {
  std::lock_guard lock(mutex_);
  return std::exchange(untold_, {});
}

}  // namespace vl
