// Model files on disk: the status record's forms, the header check, discovery and deletion.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/test_env.hpp"
#include "unit/whisper_engine/log_capture.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::whisper_engine {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1048576;

// A sparse file of `size` bytes that begins with `head`.
void write_file(const fs::path& path, std::string_view head, std::uint64_t size) {
  { std::ofstream(path, std::ios::binary).write(head.data(), static_cast<std::streamsize>(head.size())); }
  // The stream above is a temporary and is closed by now, so the head is written before the size
  // changes. Growing the file fills the rest with zeros.
  fs::resize_file(path, size);
}
const std::string kGgml = "\x6c\x6d\x67\x67";

// Returns the first entry of that name, or null. The pointer reaches into the list, so it is valid
// only as long as the list is.
const WhisperModelInfo* find(const std::vector<WhisperModelInfo>& list, const std::string& name) {
  for (const auto& m : list)
    if (m.name == name) return &m;
  return nullptr;
}

// A state without data is a bare string, one with data an object with a single key. file_size
// stands before expected_min_size, so the keys are not sorted, and these exact texts would notice
// a reordering.
TEST(SpeechModelStatus, json_and_log_forms_are_fixed) {
  EXPECT_EQ(status_to_json(SpeechModelStatus::missing()).dump(), "\"Missing\"");
  EXPECT_EQ(status_to_json(SpeechModelStatus::downloading(42)).dump(), R"({"Downloading":{"progress":42}})");
  EXPECT_EQ(status_to_json(SpeechModelStatus::corrupted(5, kMiB)).dump(),
            R"({"Corrupted":{"file_size":5,"expected_min_size":1048576}})");
  EXPECT_EQ(status_to_json(SpeechModelStatus::failed("x")).dump(), R"({"Error":"x"})");
  EXPECT_EQ(SpeechModelStatus::failed("say \"hi\"").log_form(), R"(Error("say \"hi\""))");
  EXPECT_EQ(SpeechModelStatus::corrupted(5, 7).log_form(), "Corrupted { file_size: 5, expected_min_size: 7 }");
}

TEST(ModelRecord, refuses_a_path_that_is_not_utf8) {
  // The byte 0xff cannot occur in UTF-8, though a Linux path may hold it. The conversion then
  // fails instead of replacing the character.
  auto record = catalogue_record(WHISPER_MODEL_CATALOGUE[0], fs::path("/tmp/\xff"), SpeechModelStatus::missing());
  auto j = models_to_json({record});
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error_text(), "path contains invalid UTF-8 characters");
}

TEST(HeaderCheck, accepts_only_the_six_magic_values) {
  test::TempDir dir;
  write_file(dir / "gguf", "GGUF", 4);
  // Four bytes are enough to pass, as the gguf file shows, while the three-byte file already fails
  // at reading. What follows the header is not judged here.
  write_file(dir / "ggml", kGgml, 8);
  write_file(dir / "short", "ab", 3);
  write_file(dir / "wrong", "\x74\x6a\x67\x67", 4);
  EXPECT_TRUE(validate_model_file(dir / "gguf"));
  EXPECT_TRUE(validate_model_file(dir / "ggml"));
  // rfind with position 0 tests for a prefix; the rest of the message is left open because it
  // depends on the cause of the failure.
  EXPECT_EQ(validate_model_file(dir / "short").error_text().rfind("Failed to read model file header: ", 0), 0u);
  EXPECT_EQ(validate_model_file(dir / "absent").error_text().rfind("Failed to open model file: ", 0), 0u);
  EXPECT_EQ(validate_model_file(dir / "wrong").error_text(), "Invalid model file: missing GGML/GGUF magic number. Found: tjgg");
}

TEST(Discovery, lists_the_catalogue_in_order_when_the_folder_is_absent) {
  test::TempDir dir;
  auto engine = WhisperEngine::new_with_models_dir(dir / "nowhere");
  ASSERT_TRUE(engine);
  auto list = (*engine)->discover_models();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ((*list)[i].name, WHISPER_MODEL_CATALOGUE[i].name);
    EXPECT_EQ((*list)[i].status, SpeechModelStatus::missing());
    EXPECT_EQ((*list)[i].path, dir / "nowhere" / WHISPER_MODEL_CATALOGUE[i].file_name);
  }
  // Discovery reports an absent folder as twelve missing models and does not create it.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(Discovery, judges_catalogue_files_by_size_and_header) {
  test::TempDir dir;
  write_file(dir / "ggml-tiny.bin", kGgml, 66 * kMiB);                // exactly the minimum
  write_file(dir / "ggml-base.bin", kGgml, 127 * kMiB - 1);           // one byte below base's minimum
  write_file(dir / "ggml-small.bin", kGgml, kMiB - 1);                // below 1 MiB: missing
  write_file(dir / "ggml-medium.bin", "\x3c\x68\x74\x6d", 1400 * kMiB);  // an error page saved as model
  auto engine = *WhisperEngine::new_with_models_dir(dir.path());
  test::LogCapture logs;
  auto list = *engine->discover_models();
  // The minimum is inclusive: tiny passes at exactly 66 MiB, while base fails at one byte under
  // 127 MiB.
  EXPECT_EQ(find(list, "tiny")->status, SpeechModelStatus::available());
  EXPECT_EQ(find(list, "base")->status, SpeechModelStatus::corrupted(127 * kMiB - 1, 127 * kMiB));
  // One byte under 127 MiB is rounded down to 126. The message names the usual size of 142 MB,
  // while the status carries the lower minimum of 127 MiB.
  EXPECT_TRUE(logs.contains("Model file ggml-base.bin exists but is corrupted (126 MB, expected ~142 MB)"));
  EXPECT_EQ(find(list, "small")->status, SpeechModelStatus::missing());
  // 1400 MiB is above the minimum of 1316 MiB, so only the header is at fault. The status is the
  // same as for a short file, and the log message tells the two apart.
  EXPECT_EQ(find(list, "medium")->status, SpeechModelStatus::corrupted(1400 * kMiB, 1316 * kMiB));
  EXPECT_TRUE(logs.contains("Model file ggml-medium.bin has correct size but appears corrupted (failed validation)"));
}

TEST(Discovery, lists_other_bin_files_as_custom_models_after_the_catalogue) {
  test::TempDir dir;
  write_file(dir / "ggml-x.bin", "\x67\x67\x6d\x6c", 3 * kMiB);
  write_file(dir / "tiny.bin", kGgml, 3 * kMiB);
  write_file(dir / "small-custom.bin", kGgml, 1500000);
  write_file(dir / "notes.BIN", kGgml, 3 * kMiB);
  write_file(dir / ".bin", kGgml, 3 * kMiB);
  fs::create_directory(dir / "folder.bin");
  auto engine = *WhisperEngine::new_with_models_dir(dir.path());
  auto list = *engine->discover_models();
  // Twelve catalogue entries plus ggml-x.bin, tiny.bin and small-custom.bin. The upper-case
  // extension, the bare .bin and the directory are left out.
  ASSERT_EQ(list.size(), 15u);
  // The custom name is the file name without the ggml- prefix and the extension.
  const auto* x = find(list, "x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->size_mb, 3u);
  EXPECT_EQ(x->accuracy, "Unknown");
  EXPECT_EQ(x->description, "Custom model: ggml-x.bin");
  EXPECT_EQ(x->status, SpeechModelStatus::available());
  EXPECT_EQ(find(list, "small-custom")->status, SpeechModelStatus::corrupted(1500000, kMiB));
  // The custom tiny.bin comes later in the list and so owns the name in the table.
  EXPECT_EQ(engine->model_entry("tiny")->path, dir / "tiny.bin");
}

TEST(Loading, refuses_names_the_last_scan_did_not_list_or_that_are_not_available) {
  test::TempDir dir;
  write_file(dir / "ggml-base.bin", kGgml, 10 * kMiB);
  auto engine = *WhisperEngine::new_with_models_dir(dir.path());
  // Loading looks names up in the table that discover_models() fills, so before the first scan
  // even a catalogue name is unknown. After it the same name is known but missing.
  EXPECT_EQ(engine->load_model("tiny").error_text(), "Model tiny not found");
  (void)engine->discover_models();
  EXPECT_EQ(engine->load_model("tiny").error_text(), "Model tiny is not downloaded");
  // At 10 MiB the file is far below base's minimum of 127 MiB, so the scan marked it corrupted.
  EXPECT_EQ(engine->load_model("base").error_text(), "Model base is corrupted and cannot be loaded");
  // The name serves as a key and matches no entry, so a path in it is refused like any other
  // unknown name.
  EXPECT_EQ(engine->load_model("../etc/passwd").error_text(), "Model ../etc/passwd not found");
  EXPECT_FALSE(engine->is_model_loaded());
  // Capturing starts only here, so the empty list speaks for unload_model() alone: with nothing
  // loaded it returns false and logs nothing.
  test::LogCapture logs;
  EXPECT_FALSE(engine->unload_model());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Deletion, removes_only_available_or_corrupted_files_and_marks_them_missing) {
  test::TempDir dir;
  // 70 MiB makes tiny available and 10 MiB makes base corrupted, the two states that may be
  // deleted. Their success messages differ in the word "corrupted".
  write_file(dir / "ggml-tiny.bin", kGgml, 70 * kMiB);
  write_file(dir / "ggml-base.bin", kGgml, 10 * kMiB);
  auto engine = *WhisperEngine::new_with_models_dir(dir.path());
  EXPECT_EQ(engine->delete_corrupted_model("tiny").error_text(), "Model 'tiny' not found");
  (void)engine->discover_models();
  EXPECT_EQ(engine->delete_corrupted_model("small").error_text(),
            "Can only delete corrupted or available models. Model 'small' has status: Missing");
  EXPECT_EQ(*engine->delete_corrupted_model("tiny"), "Successfully deleted model 'tiny'");
  EXPECT_FALSE(fs::exists(dir / "ggml-tiny.bin"));
  fs::remove(dir / "ggml-base.bin");  // gone meanwhile: still marked missing
  EXPECT_EQ(*engine->delete_corrupted_model("base"), "Successfully deleted corrupted model 'base'");
  // The entry is already updated without a new scan; the scan on the next line then agrees for
  // tiny.
  EXPECT_EQ(engine->model_entry("base")->status, SpeechModelStatus::missing());
  EXPECT_EQ(find(*engine->discover_models(), "tiny")->status, SpeechModelStatus::missing());
}

TEST(DirectScan, needs_the_startup_folder_and_checks_only_size) {
  test::TempDir dir;
  EXPECT_EQ(scan_whisper_models_directory(std::nullopt).error_text(), "Models directory not initialized");
  // The header is junk and discover_models() would reject it, but this scan opens no header and
  // accepts the file by its size.
  write_file(dir / "ggml-small.bin", "junk", 2 * kMiB);
  test::LogCapture logs;
  auto list = scan_whisper_models_directory(dir.path());
  ASSERT_TRUE(list);
  EXPECT_EQ(find(*list, "small")->status, SpeechModelStatus::available());
  EXPECT_TRUE(logs.contains("Found 1 downloaded Whisper models"));
}

TEST(Construction, falls_back_to_the_user_data_folder) {
  test::TempDir dir;
  // The fallback path is built from this variable, so it lands in the temporary folder and not in
  // the user's own data.
  test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  test::LogCapture logs;
  auto engine = WhisperEngine::new_with_models_dir(std::nullopt);
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->models_dir(), dir / "vantiro log" / "models");
  EXPECT_TRUE(logs.contains("WhisperEngine: No models directory provided, using fallback path"));
  // Construction only works out the path; it creates no folder.
  EXPECT_FALSE(fs::exists((*engine)->models_dir()));
}

}  // namespace
}  // namespace vl::whisper_engine
