/*
 * Pins what the rest of the program reads from the model catalog: the entries and their order,
 * download addresses, paths on disk, the status derived from file sizes, its JSON and text forms,
 * and download progress. Status tests use files of a chosen length with no real content, since
 * presence and size are what the expected results turn on. The manager tests then join catalog,
 * paths and status in one temporary folder.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "diarization_models/catalog.hpp"
#include "diarization_models/model_manager.hpp"
#include "diarization_models/model_status.hpp"
#include "support/test_env.hpp"

namespace vl::diarization {
namespace {

namespace fs = std::filesystem;

// A file of exactly `bytes` bytes (sparse, so 50 MiB cost nothing).
void make_file(const fs::path& path, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  // Opening for output empties an existing file, so a second call with the same path replaces it;
  // the resize then sets the exact length, filled with zeros.
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, bytes);
}

TEST(DiarizationCatalog, lists_six_models_in_order_with_one_default) {
  const auto& catalog = diarization_catalog();
  // Fatal, because the loop below indexes the catalog up to 5.
  ASSERT_EQ(catalog.size(), 6u);
  const std::vector<std::string> ids = {"nemotron-3-diarization",
                                        "pyannote-3.0+campplus-en-voxceleb",
                                        "pyannote-3.0+wespeaker-resnet152-lm",
                                        "pyannote-3.0+wespeaker-resnet293-lm",
                                        "pyannote-3.0+3dspeaker-eres2net",
                                        "pyannote-3.0+nemo-speakernet"};
  const std::vector<std::uint32_t> sizes = {107, 36, 86, 116, 46, 30};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(catalog[i].id, ids[i]);
    EXPECT_EQ(catalog[i].size_mb, sizes[i]);
    // The first entry is both the default and the only Sortformer model; the other five are
    // Pyannote pipelines.
    EXPECT_EQ(catalog[i].is_default, i == 0);
    EXPECT_EQ(catalog[i].kind, i == 0 ? DiarizationModelKind::Sortformer : DiarizationModelKind::Pyannote);
  }
  EXPECT_EQ(catalog_default_model_id().value(), "nemotron-3-diarization");
  EXPECT_EQ(catalog[0].model_sources.size(), 2u);
}

TEST(DiarizationCatalog, finds_ids_exactly_and_names_the_unknown_one) {
  ASSERT_TRUE(find_catalog_model("pyannote-3.0+nemo-speakernet"));
  // Case, a trailing space, an empty id and a path prefix are all refused. The id becomes a folder
  // name in the model paths, so a loose match would reach into another folder.
  for (const char* id : {"Nemotron-3-diarization", "nemotron-3-diarization ", "", "../nemotron-3-diarization"}) {
    auto found = find_catalog_model(id);
    ASSERT_FALSE(found) << id;
    EXPECT_EQ(found.error_text(), std::string("Diarization model '") + id + "' not in catalog");
  }
}

TEST(DiarizationCatalog, addresses_follow_the_servers_they_are_given) {
  // Three different servers show which one each source uses: the two Sortformer sources take the
  // first and second, segmentation and embedding take the third. The second has a path of its own,
  // which must be kept in front of the rest.
  const DiarizationDownloadServers servers{"http://127.0.0.1:1", "http://127.0.0.1:2/acct", "http://127.0.0.1:3"};
  const auto& sortformer = diarization_catalog()[0];
  EXPECT_EQ(source_url(sortformer.model_sources[0], servers),
            "http://127.0.0.1:1/models/diarization/nemotron3_diar_v3_int8.onnx");
  // Only the start and end of this address are pinned; the part between them is left open.
  EXPECT_EQ(source_url(sortformer.model_sources[1], servers).rfind("http://127.0.0.1:2/acct/", 0), 0u);
  EXPECT_TRUE(source_url(sortformer.model_sources[1], servers).ends_with("/nemotron-3-diarization/nemotron3_diar_v3.onnx"));
  const auto& campplus = diarization_catalog()[1];
  EXPECT_EQ(source_url(campplus.segmentation_source, servers),
            "http://127.0.0.1:3/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/"
            "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2");
  EXPECT_EQ(source_url(campplus.embedding_source, servers),
            "http://127.0.0.1:3/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
            "3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx");
}

TEST(DiarizationCatalog, paths_join_the_layout_without_touching_the_disk) {
  // The folder does not exist, so these functions must only join names, without checking or
  // creating anything.
  const fs::path dir = "/nowhere/diarization";
  EXPECT_EQ(sortformer_model_path(dir, "x"), fs::path("/nowhere/diarization/x/model.onnx"));
  EXPECT_EQ(segmentation_model_path(dir, "x"), fs::path("/nowhere/diarization/x/segmentation/model.onnx"));
  EXPECT_EQ(embedding_model_path(dir, "x"), fs::path("/nowhere/diarization/x/embedding.onnx"));
  EXPECT_EQ(diarization_models_dir("/base/models"), fs::path("/base/models/diarization"));
}

TEST(DiarizationModelStatus, sortformer_needs_fifty_mebibytes) {
  test::TempDir dir;
  const std::string id = "nemotron-3-diarization";
  EXPECT_EQ(compute_model_status(dir.path(), id), DiarizationModelStatus::missing());
  const fs::path model = sortformer_model_path(dir.path(), id);
  // One byte below the minimum is corrupted, exactly the minimum is available: 50 * 1024 * 1024 =
  // 52428800.
  make_file(model, kSortformerMinBytes - 1);
  const auto short_one = compute_model_status(dir.path(), id);
  ASSERT_EQ(short_one.kind, DiarizationModelStatus::Kind::Corrupted);
  EXPECT_EQ(short_one.text, model.string() + " is too small (52428799 bytes, expected at least 52428800 bytes)");
  make_file(model, kSortformerMinBytes);
  EXPECT_EQ(compute_model_status(dir.path(), id), DiarizationModelStatus::available());
}

TEST(DiarizationModelStatus, pipeline_absence_wins_and_segmentation_is_checked_first) {
  test::TempDir dir;
  const std::string id = "pyannote-3.0+campplus-en-voxceleb";
  make_file(segmentation_model_path(dir.path(), id), kSegmentationMinBytes);
  // The segmentation file is good, but without the embedding file the model is missing, not
  // corrupted.
  EXPECT_EQ(compute_model_status(dir.path(), id), DiarizationModelStatus::missing());
  make_file(segmentation_model_path(dir.path(), id), 10);
  make_file(embedding_model_path(dir.path(), id), 10);
  // With both files too short, the report names the segmentation file and stops there.
  const auto both_short = compute_model_status(dir.path(), id);
  ASSERT_EQ(both_short.kind, DiarizationModelStatus::Kind::Corrupted);
  EXPECT_NE(both_short.text.find(segmentation_model_path(dir.path(), id).string()), std::string::npos);
  EXPECT_EQ(both_short.text.find("embedding.onnx"), std::string::npos);
  make_file(segmentation_model_path(dir.path(), id), kSegmentationMinBytes);
  make_file(embedding_model_path(dir.path(), id), kEmbeddingMinBytes);
  EXPECT_EQ(compute_model_status(dir.path(), id), DiarizationModelStatus::available());
  // The check answers with the reason as text, and an absent file has its own wording.
  EXPECT_EQ(check_model_file(dir / "absent.onnx", 1), "missing file " + (dir / "absent.onnx").string());
}

TEST(DiarizationModelStatus, json_and_text_forms) {
  using S = DiarizationModelStatus;
  // Each kind carries just its own detail: `progress`, `message` or `reason`. Comparing the dumped
  // text also fixes the order of the keys.
  EXPECT_EQ(status_to_json(S::available()).dump(), R"({"kind":"available"})");
  EXPECT_EQ(status_to_json(S::missing()).dump(), R"({"kind":"missing"})");
  EXPECT_EQ(status_to_json(S::downloading(42)).dump(), R"({"kind":"downloading","progress":42})");
  EXPECT_EQ(status_to_json(S::error("x")).dump(), R"({"kind":"error","message":"x"})");
  EXPECT_EQ(status_to_json(S::corrupted("y")).dump(), R"({"kind":"corrupted","reason":"y"})");
  EXPECT_EQ(status_text(S::available()), "Available");
  EXPECT_EQ(status_text(S::missing()), "Missing");
  EXPECT_EQ(status_text(S::downloading(7)), "Downloading { progress: 7 }");
  EXPECT_EQ(status_text(S::corrupted("a \"b\"\\")), R"(Corrupted { reason: "a \"b\"\\" })");
  EXPECT_EQ(status_text(S::error("m")), R"(Error { message: "m" })");
}

TEST(DiarizationModelManager, lists_every_model_missing_in_an_empty_folder) {
  test::TempDir base;
  const fs::path dir = base / "models/diarization";
  auto manager = DiarizationModelManager::create(dir);
  ASSERT_TRUE(manager) << manager.error_text();
  // create makes the models folder with its parents. The folders of the single models are not
  // made, as the loop below checks.
  EXPECT_TRUE(fs::is_directory(dir));
  const auto list = (*manager)->list_models();
  ASSERT_EQ(list.size(), 6u);
  for (const auto& info : list) {
    EXPECT_EQ(info.status, DiarizationModelStatus::missing()) << info.id;
    EXPECT_EQ(info.path, dir / info.id);
    EXPECT_FALSE(fs::exists(info.path));
  }
  const auto first = model_info_to_json(list[0]);
  std::vector<std::string> keys;
  // The keys must come out in this order, which is not alphabetical, so the JSON type has to keep
  // insertion order; the default nlohmann type would sort them and put `description` first.
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "display_name", "path", "size_mb", "description", "is_default", "status"}));
  EXPECT_FALSE((*manager)->model_status("NEMOTRON-3-DIARIZATION"));
}

TEST(DiarizationModelManager, refuses_a_models_folder_it_cannot_create) {
  test::TempDir base;
  // A regular file in the place of a parent folder makes the creation fail whatever the user's
  // permissions.
  make_file(base / "file", 1);
  auto manager = DiarizationModelManager::create(base / "file/diarization");
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error_text().rfind("Failed to create diarization models directory " + (base / "file/diarization").string() + ": ", 0), 0u);
}

TEST(DiarizationDownloadProgress, percentage_is_bounded_and_zero_without_a_total) {
  // An unknown total of 0 gives 0 percent instead of a division by zero.
  EXPECT_EQ(DiarizationDownloadProgress::make("m", "model", 500, 0, 0).progress, 0);
  // 900 of 500 bytes would be 180 percent and is capped at 100.
  EXPECT_EQ(DiarizationDownloadProgress::make("m", "model", 900, 500, 0).progress, 100);
  const auto half = DiarizationDownloadProgress::make("m", "embedding", 1'048'576, 2'097'152, 1.5);
  EXPECT_EQ(half.progress, 50);
  // A megabyte here is 1048576 bytes.
  EXPECT_DOUBLE_EQ(half.downloaded_mb, 1.0);
  EXPECT_DOUBLE_EQ(half.total_mb, 2.0);
  // 99.9 percent is rounded down, so 100 does not show while bytes are still due.
  EXPECT_EQ(DiarizationDownloadProgress::make("m", "model", 999, 1000, 0).progress, 99);
}

}  // namespace
}  // namespace vl::diarization
