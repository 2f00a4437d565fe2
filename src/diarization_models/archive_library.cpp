#include "diarization_models/archive_library.hpp"

#include "support/module_file.hpp"

namespace vl::diarization {
namespace {

constexpr std::string_view kWhat = "the archive unpacker";

}  // namespace

std::filesystem::path archive_module_beside_executable() { return module_beside_executable(kArchiveModule); }

ArchiveLibrary::ArchiveLibrary(std::filesystem::path module) : module_(std::move(module)) {}

// The unpacker goes; the module stays mapped (see handle_).
ArchiveLibrary::~ArchiveLibrary() = default;

Status ArchiveLibrary::load() {
  std::lock_guard lock(mutex_);
  if (unpacker_) return ok();
  auto opened = open_module(module_, kArchiveModule, kArchiveEntry, kWhat);
  if (!opened) return opened.error();
  std::unique_ptr<ArchiveUnpacker> unpacker(reinterpret_cast<ArchiveEntry>(opened->entry)());
  if (!unpacker) {
    close_module(*opened);
    return module_failure(kWhat, module_, "the module made no unpacker");
  }
  handle_ = opened->handle;
  unpacker_ = std::move(unpacker);
  return ok();
}

bool ArchiveLibrary::loaded() const {
  std::lock_guard lock(mutex_);
  return unpacker_ != nullptr;
}

Status ArchiveLibrary::unpack(const std::filesystem::path& archive, const std::filesystem::path& target,
                              const ExtractLimits& limits, const SkippedEntry& skipped) {
  VL_TRY(load());
  // Set once and never replaced, so it is read without the lock from here on.
  return unpacker_->unpack(archive, target, limits, skipped);
}

}  // namespace vl::diarization
