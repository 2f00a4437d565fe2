/*
 * Checks how a scan turns the contents of a models folder into statuses and a listing, with no
 * download involved. Sparse files give the sizes of real models without writing their data. A scan
 * judges a catalogue file by its size in whole MiB and its first four bytes, and lists other names
 * ending in .gguf as orphans.
 */
#include <gtest/gtest.h>

#include "builtin_models/model_manager.hpp"
#include "model_files.hpp"
#include "support/test_env.hpp"

namespace vl::builtin_models {
namespace {

using Kind = BuiltinModelStatus::Kind;
using test::sparse_file;
constexpr std::uint64_t MiB = 1'048'576;

// Uses a new manager for each call, so a status comes from the files alone and not from an earlier
// scan. Without a record it returns an error status, which lets the caller go on comparing after
// the failed check.
BuiltinModelStatus scanned(const std::filesystem::path& dir, const std::string& name) {
  ModelManager manager(dir, {});
  manager.scan();
  auto info = manager.get_model_info(name);
  EXPECT_TRUE(info) << name;
  return info ? info->status : BuiltinModelStatus::error("no record");
}

TEST(BuiltinScan, classifies_a_catalogue_file_by_its_size_band) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    BuiltinModelStatus expected;
  };
  // Sizes are cut to whole MiB before they are compared. One byte under 4638 MiB still counts as
  // 4637 and is accepted, and one byte under 3794 MiB counts as 3793 and is refused. A file that
  // is too large also reports the lower limit, as with 4638 and 3794.
  const Case cases[] = {
      {"gemma4:e4b", 3794 * MiB, BuiltinModelStatus::available()},
      {"gemma4:e4b", 4637 * MiB + MiB - 1, BuiltinModelStatus::available()},
      {"gemma4:e4b", 3794 * MiB - 1, BuiltinModelStatus::corrupted(3793, 3794)},
      {"gemma4:e4b", 4638 * MiB, BuiltinModelStatus::corrupted(4638, 3794)},
      {"gemma4:e2b", 2882 * MiB, BuiltinModelStatus::available()},
      {"gemma4:e2b", 2883 * MiB, BuiltinModelStatus::corrupted(2883, 2358)},
      {"gemma3:1b", 1'048'575, BuiltinModelStatus::corrupted(0, 917)},
      {"gemma3:1b", 0, BuiltinModelStatus::corrupted(0, 917)},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the file of the previous one out of the scan.
    vl::test::TempDir dir;
    sparse_file(dir / find_builtin_model(c.name)->gguf_file, c.bytes);
    EXPECT_EQ(scanned(dir.path(), c.name), c.expected) << c.name << " with " << c.bytes << " bytes";
  }
}

TEST(BuiltinScan, a_file_of_the_right_size_that_is_no_model_is_not_available) {
  vl::test::TempDir dir;
  sparse_file(dir / "gemma-3-1b-it-Q8_0.gguf", 1019 * MiB, "PK\x03\x04");
  const auto status = scanned(dir.path(), "gemma3:1b");
  // The size fits, so this is reported as an error with the bytes found, not as corrupted, which
  // carries sizes.
  EXPECT_EQ(status.kind, Kind::error);
  EXPECT_EQ(status.message, "Invalid model file: magic number [80, 75, 3, 4] doesn't match GGUF/GGML");
  for (const char* magic : {"ggml", "ggjt", "ggla"}) {
    // Writing to the same path replaces the earlier file, so only the new magic is seen.
    sparse_file(dir / "gemma-3-1b-it-Q8_0.gguf", 1019 * MiB, magic);
    EXPECT_EQ(scanned(dir.path(), "gemma3:1b").kind, Kind::available) << magic;
  }
}

TEST(BuiltinScan, a_partial_download_is_not_a_model_and_no_orphan) {
  vl::test::TempDir dir;
  // Nine tenths of the file, as an interrupted download leaves it.
  sparse_file(dir / "gemma-4-E4B-it-qat-UD-Q4_K_XL.gguf.part", 3794 * MiB);
  test::write_text(dir / "gemma-4-E4B-it-qat-UD-Q4_K_XL.gguf.part.json", R"({"origin":"x","validator":"y"})");
  ModelManager manager(dir.path(), {});
  manager.scan();
  EXPECT_EQ(manager.get_model_info("gemma4:e4b")->status.kind, Kind::not_downloaded);
  EXPECT_EQ(manager.get_model_info("gemma4:e4b")->path, dir / "gemma-4-E4B-it-qat-UD-Q4_K_XL.gguf");
  EXPECT_EQ(manager.list_models().size(), 3U) << "three Gemma 4 entries and nothing else";
}

TEST(BuiltinScan, lists_stray_gguf_files_as_orphans_after_the_catalogue) {
  vl::test::TempDir dir;
  sparse_file(dir / "extra.gguf", 3 * MiB + 5);
  sparse_file(dir / "b.gguf", 10);
  sparse_file(dir / "notes.txt", 10);
  sparse_file(dir / "model.gguf.part", 10);
  // The extension is matched with its case, so this file is not listed.
  sparse_file(dir / "Model.GGUF", 10);
  sparse_file(dir / "gemma-3-4b-it-Q4_K_M.gguf", 10);  // a catalogue file is never an orphan
  std::filesystem::create_directories(dir / "folder.gguf");
  ModelManager manager(dir.path(), {});
  manager.scan();
  std::vector<std::string> names;
  for (const auto& info : manager.list_models()) names.push_back(info.name);
  // The catalogue comes first, then the orphans by name and not in the order they were created.
  // Entries are matched by name alone, which is why the folder appears.
  EXPECT_EQ(names, (std::vector<std::string>{"gemma4:e4b", "gemma4:e2b", "gemma4:12b", "gemma3:4b", "orphan:b.gguf",
                                             "orphan:extra.gguf", "orphan:folder.gguf"}));
  const auto orphan = manager.get_model_info("orphan:extra.gguf");
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->display_name, "extra.gguf");
  EXPECT_EQ(orphan->gguf_file, "extra.gguf");
  EXPECT_EQ(orphan->size_mb, 3U);
  EXPECT_EQ(orphan->context_size, 0U);
  EXPECT_EQ(orphan->description, "");
  EXPECT_EQ(orphan->status.kind, Kind::available);
  EXPECT_EQ(manager.get_model_info("gemma3:4b")->status, BuiltinModelStatus::corrupted(0, 2136));
}

TEST(BuiltinScan, a_missing_folder_gives_five_missing_models_and_initialise_creates_it) {
  vl::test::TempDir dir;
  const auto models = dir / "data" / "models" / "summary";
  ModelManager manager(models, {});
  manager.scan();
  EXPECT_EQ(manager.get_model_info("gemma3:1b")->status.kind, Kind::not_downloaded);
  // The two Gemma 3 models have records but stay out of the listing while no file is there.
  EXPECT_EQ(manager.list_models().size(), 3U);
  EXPECT_FALSE(std::filesystem::exists(models)) << "the scan creates nothing";
  ASSERT_TRUE(manager.initialize());
  EXPECT_TRUE(std::filesystem::is_directory(models));
  EXPECT_FALSE(manager.get_model_info("gemma4:e9"));
}

}  // namespace
}  // namespace vl::builtin_models
