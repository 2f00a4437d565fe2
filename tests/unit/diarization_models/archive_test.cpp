// Unpacking the segmentation archive: which ONNX file is chosen, and that hostile archives change
// nothing outside the target folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_unpacker/tar_bz2_unpacker.hpp"
#include "diarization_models/archive.hpp"
#include "diarization_models/archive_library.hpp"
#include "unit/diarization_models/archive_maker.hpp"
#include "support/test_env.hpp"

namespace vl::diarization {
namespace {

namespace fs = std::filesystem;
using test::Entry;
using test::write_archive;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// Every path below `dir`, links included, not followed.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), dir).string() + (it->is_symlink() ? "@" : ""));
  // Directory order is unspecified; sorting lets tests compare the list with a fixed one.
  std::sort(out.begin(), out.end());
  return out;
}

Result<fs::path> extract(const fs::path& archive, const fs::path& target, const ExtractLimits& limits = {}) {
  auto unpacker = make_tar_bz2_unpacker();
  return extract_segmentation_archive(*unpacker, archive, target, limits);
}

// A fresh sandbox for each test. `tmp` must stay the first member, since the paths after it are
// built from it. `outside` is a sibling of `target`, so an entry that climbs out or follows a link
// has something to damage, and `victim.txt` shows whether it did.
struct Fixture {
  test::TempDir tmp;
  fs::path archive = tmp / "segmentation.tar.bz2";
  fs::path target = tmp / "target";
  fs::path outside = tmp / "outside";
  Fixture() {
    fs::create_directories(target);
    write_text(outside / "victim.txt", "keep");
  }
};

TEST(SegmentationArchive, chooses_the_onnx_file_by_name_then_by_size) {
  struct Case {
    std::vector<Entry> entries;
    std::string chosen;
  };
  // Names marked int8, q8 or quant lose to an unmarked one whatever their size: 10 bytes beat 900
  // in the first case. Among marked names the larger wins, 400 over 300. The extension matches in
  // either case, and a file called just `.onnx` does not count.
  const std::vector<Case> cases = {
      {{{"pkg/model.int8.onnx", 900}, {"pkg/model.onnx", 10}}, "pkg/model.onnx"},
      {{{"pkg/seg.int8.onnx", 900}, {"pkg/seg.onnx", 500}}, "pkg/seg.onnx"},
      {{{"a.int8.onnx", 300}, {"b.q8.onnx", 400}}, "b.q8.onnx"},
      {{{"x.int8.onnx", 900}, {"MODEL.ONNX", 10}}, "MODEL.ONNX"},
      {{{".onnx", 900}, {"README.md", 5}, {"a.onnx", 1}}, "a.onnx"},
      {{{"q/w.quant.onnx", 50}, {"q/v.onnx", 40}, {"README", 500}}, "q/v.onnx"},
  };
  for (const auto& c : cases) {
    // A new fixture per case keeps the files of one case out of the search of the next.
    Fixture f;
    write_archive(f.archive, c.entries);
    auto found = extract(f.archive, f.target);
    ASSERT_TRUE(found) << c.chosen << ": " << found.error_text();
    EXPECT_EQ(*found, f.target / c.chosen);
  }
}

TEST(SegmentationArchive, equal_sizes_go_to_the_one_found_later) {
  Fixture f;
  write_text(f.target / "a.onnx", "12345");
  write_text(f.target / "b.onnx", "12345");
  // The order of the listing depends on the file system, so the expected winner is read from the
  // same folder rather than fixed by name.
  std::vector<fs::path> order;
  for (const auto& e : fs::directory_iterator(f.target)) order.push_back(e.path());
  EXPECT_EQ(find_onnx_model(f.target).value(), order.back());
}

TEST(SegmentationArchive, an_archive_without_onnx_leaves_its_files_and_says_so) {
  Fixture f;
  write_archive(f.archive, {{"docs/README", 3}});
  auto found = extract(f.archive, f.target);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error_text(), "No .onnx file found inside extracted archive at " + f.target.string());
  // The search runs after unpacking, and its failure does not roll back the files already written.
  EXPECT_TRUE(fs::exists(f.target / "docs/README"));
}

TEST(SegmentationArchive, refuses_what_is_not_a_bzip2_tar) {
  Fixture f;
  auto missing = extract(f.tmp / "absent.tar.bz2", f.target);
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix; the reason after it comes from lower layers and is
  // not pinned.
  EXPECT_EQ(missing.error_text().rfind("Failed to open archive " + (f.tmp / "absent.tar.bz2").string() + ": ", 0), 0u);
  const std::string unpack_failed = "Failed to unpack segmentation archive into " + f.target.string() + ": ";
  write_text(f.archive, "this is not bzip2 data at all, just some text");
  auto text = extract(f.archive, f.target);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error_text().rfind(unpack_failed, 0), 0u) << text.error_text();
  // A valid tar is still refused when it lacks the bzip2 layer.
  write_archive(f.archive, {{"model.onnx", 10}}, /*plain=*/true);
  auto plain = extract(f.archive, f.target);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error_text().rfind(unpack_failed, 0), 0u) << plain.error_text();
}

// Parent components, an absolute path, a link out and a file written through it, a hard link to
// a file outside: only regular files and folders land, all inside the target.
TEST(SegmentationArchive, hostile_entries_change_nothing_outside_the_target) {
  Fixture f;
  const std::string absolute = (f.outside / "absolute.onnx").string();
  // The order matters: the link `out` comes before the file written through it, so an unpacker
  // that created the link would write into `outside`. The wanted model, with 9 bytes, is also the
  // largest ONNX file that lands, ahead of those with 7 and 6.
  write_archive(f.archive, {{"../escape.onnx", 5},
                            {"pkg/../../escape2.onnx", 5},
                            {absolute, 7},
                            {"out", 0, Entry::symlink, f.outside.string()},
                            {"out/through.onnx", 6},
                            {"hard.onnx", 0, Entry::hardlink, (f.outside / "victim.txt").string()},
                            {"pkg", 0, Entry::dir},
                            {"pkg/model.onnx", 9}});
  auto found = extract(f.archive, f.target);
  ASSERT_TRUE(found) << found.error_text();
  EXPECT_EQ(*found, f.target / "pkg/model.onnx");
  // Neither `absolute.onnx` nor `through.onnx` may appear here.
  EXPECT_EQ(tree(f.outside), (std::vector<std::string>{"victim.txt"}));
  std::ifstream victim(f.outside / "victim.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
  EXPECT_FALSE(fs::exists(f.tmp / "escape.onnx"));
  EXPECT_FALSE(fs::exists(f.tmp / "escape2.onnx"));
  // `tree` marks links with '@', so this shows that neither the symbolic link nor any other was
  // created.
  for (const auto& path : tree(f.target)) EXPECT_EQ(path.find('@'), std::string::npos) << path;
  // The absolute entry is not skipped: it loses its root and lands below the target.
  EXPECT_TRUE(fs::is_regular_file(f.target / fs::path(absolute).relative_path()));
  // symlink_status does not follow links, so this proves a real folder, made for the file after
  // the link entry was passed over.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(f.target / "out")));
  EXPECT_TRUE(fs::is_regular_file(f.target / "out/through.onnx"));
}

TEST(SegmentationArchive, a_link_already_in_the_target_is_never_written_through) {
  Fixture f;
  // Two positions are tried: a link as a parent folder of the entry, then a link as the file
  // itself. Unlike a link inside the archive, which is skipped, either one fails the whole
  // unpacking.
  fs::create_directory_symlink(f.outside, f.target / "pkg");
  fs::create_symlink(f.outside / "victim.txt", f.target / "model.onnx");
  write_archive(f.archive, {{"pkg/model.onnx", 9}});
  EXPECT_FALSE(extract(f.archive, f.target));
  write_archive(f.archive, {{"model.onnx", 9}});
  EXPECT_FALSE(extract(f.archive, f.target));
  EXPECT_EQ(tree(f.outside), (std::vector<std::string>{"victim.txt"}));
  std::ifstream victim(f.outside / "victim.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
}

TEST(SegmentationArchive, huge_entries_stop_at_the_limits) {
  Fixture f;
  // First the limit per file, 1048576 bytes, then the one for the whole archive, 1572864.
  const ExtractLimits limits{1 << 20, (1 << 20) + (1 << 19)};
  const std::string unpack_failed = "Failed to unpack segmentation archive into " + f.target.string() + ": ";
  write_archive(f.archive, {{"big.onnx", (1 << 20) + 1}});
  auto big = extract(f.archive, f.target, limits);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error_text(), unpack_failed + "big.onnx is larger than 1048576 bytes");
  // One byte too many is refused before the file is created.
  EXPECT_FALSE(fs::exists(f.target / "big.onnx"));

  write_archive(f.archive, {{"a.onnx", 1 << 20}, {"b.onnx", 1 << 20}});
  auto total = extract(f.archive, f.target, limits);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error_text(), unpack_failed + "the archive unpacks to more than 1572864 bytes");
  // After `a.onnx` takes 1048576 bytes, 524288 remain for `b.onnx`. The partial file stays on disk
  // and may pass that remainder by at most 65536 bytes. file_size throws if the file is absent, so
  // it must exist.
  EXPECT_LE(fs::file_size(f.target / "b.onnx"), std::uintmax_t{1 << 19} + 65536);
  EXPECT_EQ(tree(f.outside), (std::vector<std::string>{"victim.txt"}));
}

TEST(SegmentationArchive, the_search_does_not_follow_links) {
  Fixture f;
  write_text(f.outside / "model.onnx", "outside model");
  fs::create_directory_symlink(f.outside, f.target / "linked");
  fs::create_symlink(f.outside / "model.onnx", f.target / "model.onnx");
  // Both a linked folder and a linked file are ignored, so the target counts as having no model
  // until a real file is added.
  EXPECT_FALSE(find_onnx_model(f.target));
  write_text(f.target / "real" / "seg.onnx", "inside");
  EXPECT_EQ(find_onnx_model(f.target).value(), f.target / "real" / "seg.onnx");
}

// The program's unpacker is the module beside it: loaded on the first unpack, and a module that
// cannot be loaded is the answer, with the loader's reason, until one can.
TEST(SegmentationArchive, the_module_is_loaded_on_the_first_unpack_and_its_failure_is_the_answer) {
  Fixture f;
  write_archive(f.archive, {{"pkg/../../escape.onnx", 5}, {"pkg/model.onnx", 9}});
  const fs::path absent = f.tmp / "absent" / kArchiveModule;
  // Construction succeeds even with a bad path; the error appears only when unpacking is asked
  // for.
  ArchiveLibrary missing(absent);
  auto refused = extract_segmentation_archive(missing, f.archive, f.target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text().rfind("Cannot load the archive unpacker (" + absent.string() + "): ", 0), 0u)
      << refused.error_text();
  EXPECT_NE(refused.error_text().find("No such file"), std::string::npos) << refused.error_text();
  EXPECT_FALSE(missing.loaded());
  // Nothing was unpacked, so the earlier failure left the target untouched.
  EXPECT_FALSE(fs::exists(f.target / "pkg"));

  ArchiveLibrary beside;
  EXPECT_FALSE(beside.loaded());
  std::vector<std::string> skipped;
  // The callback receives the name of each skipped entry as spelled in the archive. Skipping is
  // not an error, so the call still succeeds.
  ASSERT_TRUE(beside.unpack(f.archive, f.target, {}, [&](const std::string& name) { skipped.push_back(name); }));
  EXPECT_TRUE(beside.loaded());
  EXPECT_EQ(skipped, (std::vector<std::string>{"pkg/../../escape.onnx"}));
  EXPECT_EQ(find_onnx_model(f.target).value(), f.target / "pkg/model.onnx");
  EXPECT_FALSE(fs::exists(f.tmp / "escape.onnx"));
}

}  // namespace
}  // namespace vl::diarization
