/*
 * Checks how a speech model folder is judged complete and how its downloads are planned, plus the
 * language choice for Canary models. The folder tests build sparse files of chosen sizes in a
 * temporary directory and compare the exact error text, so the order of the checks matters as much
 * as their outcome. The download tests need no disk or network, because they compare the URLs,
 * byte counts and thresholds that the catalogue returns.
 */
#include "parakeet_engine/catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "parakeet_engine/canary.hpp"
#include "support/test_env.hpp"

namespace vl::parakeet {
namespace {

namespace fs = std::filesystem;

// A sparse file of that size.
void file_of(const fs::path& path, std::uint64_t size) {
  // resize_file needs an existing file, so the folders and an empty file are made first. The sizes
  // run to hundreds of megabytes, and the length is set without writing any data.
  fs::create_directories(path.parent_path());
  std::ofstream(path).close();
  fs::resize_file(path, size);
}

// Each step repairs the fault just reported, so the next error shows which check follows:
// vocabulary, any ONNX file, preprocessor, then decoder. Reordering the checks in the validator
// breaks this test even if the same folders still pass.
TEST(ValidateModelFiles, reports_the_first_failing_check) {
  test::TempDir dir;
  const auto folder = dir / "parakeet-tdt-0.6b-v3-int8";
  fs::create_directories(folder);
  EXPECT_EQ(validate_model_files(folder).error_text(), "vocab.txt not found");
  file_of(folder / "vocab.txt", 5'000);
  EXPECT_EQ(validate_model_files(folder).error_text(), "No ONNX model files found");
  file_of(folder / "encoder-model.int8.onnx", 580'000'000);
  EXPECT_EQ(validate_model_files(folder).error_text(), "Preprocessor (nemo128.onnx) not found");
  file_of(folder / "nemo128.onnx", 100'000);
  EXPECT_EQ(validate_model_files(folder).error_text(), "decoder_joint-model.int8.onnx not found");
  // One byte below the minimum of 8000000, to pin the limit as inclusive together with the resize
  // that follows.
  file_of(folder / "decoder_joint-model.int8.onnx", 7'999'999);
  EXPECT_EQ(validate_model_files(folder).error_text(),
            "decoder_joint-model.int8.onnx is incomplete: 7999999 bytes (expected at least 8000000 bytes)");
  fs::resize_file(folder / "decoder_joint-model.int8.onnx", 8'000'000);
  EXPECT_TRUE(validate_model_files(folder).ok()) << "a size equal to the minimum passes";
  // A link in place of a model file is never handed to the runtime, whatever it points to.
  fs::rename(folder / "decoder_joint-model.int8.onnx", dir / "elsewhere.onnx");
  // The link's target is the same 8000000-byte file that passed just before, so the refusal comes
  // from the link itself and not from size or absence.
  fs::create_symlink(dir / "elsewhere.onnx", folder / "decoder_joint-model.int8.onnx");
  EXPECT_EQ(validate_model_files(folder).error_text(), "decoder_joint-model.int8.onnx is not a regular file");
}

TEST(ValidateModelFiles, picks_the_list_by_folder_name_and_layout) {
  test::TempDir dir;
  const auto daduz = dir / "daduz-irarav-pro-int8";
  // 100000 bytes were enough for nemo128.onnx in the test above, while 139763 fail here, so the
  // minimum depends on the folder name. This file is exactly one byte short.
  for (auto [name, size] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"vocab.txt", 93'939}, {"encoder-model.int8.onnx", 955'592}, {"encoder-model.int8.onnx.data", 745'971'712},
           {"decoder_joint-model.int8.onnx", 8'586}, {"decoder_joint-model.int8.onnx.data", 53'817'344},
           {"nemo128.onnx", 139'763}})
    file_of(daduz / name, size);
  EXPECT_EQ(validate_model_files(daduz).error_text(),
            "nemo128.onnx is incomplete: 139763 bytes (expected at least 139764 bytes)");

  // The name matches no known model, so the separate decoder-model.onnx selects the list. The
  // missing int8 encoder is reported, not the 10-byte sizes of the other files.
  const auto odd = dir / "odd";
  file_of(odd / "vocab.txt", 200'000);
  file_of(odd / "encoder-model.onnx", 10);
  file_of(odd / "nemo128.onnx", 200'000);
  file_of(odd / "decoder-model.onnx", 10);
  EXPECT_EQ(validate_model_files(odd).error_text(), "encoder-model.int8.onnx not found") << "Canary list";
}

TEST(DownloadPlan, sources_and_thresholds_follow_the_model_kind) {
  // The first two values are server bases and the last two are revisions: "d0" ends up in the
  // model's own URL and "v0" in that of the shared preprocessor.
  const DownloadServers s{"http://m", "http://h", "d0", "v0"};
  // The order of the sources counts, since vectors compare element by element. The preprocessor
  // comes from the parakeet v3 folder even for a Canary model.
  EXPECT_EQ(file_sources("canary-1b-v2-int8", "nemo128.onnx", s),
            (std::vector<std::string>{"http://m/models/parakeet-tdt-0.6b-v3-onnx/nemo128.onnx",
                                      "http://h/parakeet-tdt-0.6b-v3-onnx/resolve/main/nemo128.onnx"}));
  EXPECT_EQ(file_sources("canary-1b-v2-int8", "vocab.txt", s),
            (std::vector<std::string>{"http://h/canary-1b-v2-onnx/resolve/main/vocab.txt"}));
  EXPECT_EQ(file_sources("parakeet-tdt-0.6b-v2-int8", "vocab.txt", s),
            (std::vector<std::string>{"http://h/parakeet-tdt-0.6b-v2-onnx/resolve/main/vocab.txt"}));
  EXPECT_EQ(file_sources("daduz-irarav-pro-int8", "nemo128.onnx", s),
            (std::vector<std::string>{"http://h/parakeet-tdt-0.6b-v3-onnx/resolve/v0/nemo128.onnx"}));
  EXPECT_EQ(file_sources("daduz-irarav-pro-int8", "vocab.txt", s),
            (std::vector<std::string>{"http://h/daduz-irarav-pro-onnx/resolve/d0/vocab.txt"}));
  // 99 percent rounded down: 208022 x 0.99 = 205941.78, which gives 205941. The daduz model below
  // gets no such allowance and needs its full size.
  EXPECT_EQ(completeness_threshold("canary-1b-v2-int8", 208'022), 205'941u);
  EXPECT_EQ(completeness_threshold("daduz-irarav-pro-int8", 93'939), 93'939u);
  EXPECT_EQ(download_files("parakeet-tdt-0.6b-v2-int8", QuantizationType::Int8)[3].bytes, 9'380u);
}

TEST(CanaryLanguage, resolves_preferences_and_falls_back_to_english) {
  // Each case holds the preference, the interface language and the expected code. A missing, empty
  // or automatic preference defers to the interface language, but an explicit unsupported one does
  // not: "zh" with a "de" interface gives "en".
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> cases = {
      {"de-DE", "en", "de"}, {"DE", "en", "de"}, {"  de ", "en", "de"}, {"pt_BR", "en", "pt"},
      {std::nullopt, "fr-FR", "fr"}, {"auto", "fr-FR", "fr"}, {"Auto-detect", "fr", "fr"}, {"", "fr", "fr"},
      {std::nullopt, "ja", "en"}, {"English", "de", "en"}, {"zh", "de", "en"},
  };
  for (const auto& [language, ui, code] : cases)
    EXPECT_EQ(resolve_canary_language(language, ui), code) << language.value_or("(none)") << " / " << ui;
  // The language marker stands twice, as source and target; equal codes ask Canary for a
  // transcript instead of a translation.
  EXPECT_EQ(canary_prompt("de"),
            (std::vector<std::string>{" ", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|de|>",
                                      "<|de|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"}));
}

}  // namespace
}  // namespace vl::parakeet
