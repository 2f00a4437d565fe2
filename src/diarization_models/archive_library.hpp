#pragma once
// The archive unpacker as the program reaches it: a module of ours beside the executable, linked
// against libarchive, loaded with dlopen when an archive is first unpacked. A run that unpacks
// nothing maps none of libarchive's libraries.
#include <filesystem>
#include <memory>
#include <mutex>

#include "diarization_models/archive.hpp"

namespace vl::diarization {

// The module's file name beside the executable.
inline constexpr const char* kArchiveModule = "libvantiro_archive_unpacker.so";
// The one symbol the module exports: `ArchiveUnpacker* vl_create_archive_unpacker()`; the caller
// owns the result.
inline constexpr const char* kArchiveEntry = "vl_create_archive_unpacker";
using ArchiveEntry = ArchiveUnpacker* (*)();

// The module in the executable's folder; empty when that folder cannot be found.
std::filesystem::path archive_module_beside_executable();

class ArchiveLibrary final : public ArchiveUnpacker {
 public:
  // Loads `module` on the first unpack().
  explicit ArchiveLibrary(std::filesystem::path module = archive_module_beside_executable());
  ~ArchiveLibrary() override;
  ArchiveLibrary(const ArchiveLibrary&) = delete;
  ArchiveLibrary& operator=(const ArchiveLibrary&) = delete;

  // Loads the module unless loaded. Fails with "Cannot load the archive unpacker ({path}):
  // {reason}" when the module or a library it needs is missing or unusable; a failure keeps
  // nothing, so a later call tries again. Safe from any thread.
  Status load();
  bool loaded() const;

  // Loads the module, then unpacks through it; the load's failure is the answer otherwise.
  Status unpack(const std::filesystem::path& archive, const std::filesystem::path& target, const ExtractLimits& limits,
                const SkippedEntry& skipped) override;

 private:
  std::filesystem::path module_;
  mutable std::mutex mutex_;
  // Never closed: libarchive's libraries give no promise that they unload cleanly.
  void* handle_ = nullptr;
  std::unique_ptr<ArchiveUnpacker> unpacker_;
};

}  // namespace vl::diarization
