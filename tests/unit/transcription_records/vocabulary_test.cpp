// Custom vocabulary corrections: which runs a term replaces, what of the run survives, and the
// recording vocabulary's slot.
#include <gtest/gtest.h>

#include "transcription/transcription_service.hpp"
#include "transcription/vocabulary.hpp"
#include "unit/whisper_engine/log_capture.hpp"

namespace vl::transcription {
namespace {

TEST(VocabularyCorrections, follow_the_run_and_entry_rules) {
  const struct {
    std::vector<std::string> terms;
    std::string text;
    std::string expected;
  } cases[] = {
      {{"NightOwl"}, "we met the night owl team", "we met the NightOwl team"},
      {{"Ravensworth"}, "ask ravenswerth.", "ask Ravensworth."},
      {{"QRX"}, "qrx", "QRX"},
      {{"QRX"}, "q r x", "QRX"},
      {{"QRX"}, "qrx2", "qrx2"},
      {{"Seaside"}, "see side now", "Seaside now"},
      {{"NightOwl"}, "the  end  of it", "the  end  of it"},
      // The lone space token starts the run " night owl", so it is replaced with the words.
      {{"NightOwl"}, "the  night owl", "the NightOwl"},
      {{"Zeta", "Zetta"}, "zetta", "Zeta"},
      {{"   ", "?!", "--"}, "zeta night owl", "zeta night owl"},
      {{"NightOwl"}, "", ""},
      {{"NightOwl"}, " \t\n ", " \t\n "},
      {{}, "night owl", "night owl"},
      {{"  NightOwl  "}, "\"night owl!\"", "NightOwl!\""},
      {{"Ravensworth"}, "RAVENSWORTH, again", "Ravensworth, again"},
      {{"Müller"}, "ask MÜLLER today", "ask Müller today"},
      {{"Kubernetes"}, "deploy to cooper netties", "deploy to cooper netties"},
      {{"Kubernetes"}, "kuber netes deploy", "Kubernetes deploy"},
      // "to kuber netes" is two edits from "kubernetes", and the longer run is tried first.
      {{"Kubernetes"}, "deploy to kuber netes", "deploy Kubernetes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_vocabulary_corrections(c.text, c.terms), c.expected) << c.text;
}

TEST(VocabularyCorrections, prefer_longer_runs_and_never_revisit_a_replacement) {
  // "night owl s" is one edit from "nightowl", so the three-token run wins over "night owl".
  EXPECT_EQ(apply_vocabulary_corrections("night owl s", {"NightOwl"}), "NightOwl");
  EXPECT_EQ(apply_vocabulary_corrections("night owl sat", {"NightOwl"}), "NightOwl sat");
  // The replaced run is not looked at again: "Owl" is not matched by a second term.
  EXPECT_EQ(apply_vocabulary_corrections("night owl", {"NightOwl", "Owl"}), "NightOwl");
}

TEST(VocabularyNormalisation, keeps_letters_and_digits_in_lower_case) {
  EXPECT_EQ(normalize_vocabulary_text("Night Owl"), "nightowl");
  EXPECT_EQ(normalize_vocabulary_text("night-owl"), "nightowl");
  EXPECT_EQ(normalize_vocabulary_text("Straße 42!"), "straße42");
  EXPECT_EQ(normalize_vocabulary_text("İ"), "i\xcc\x87");  // full mapping: two characters
  EXPECT_EQ(normalize_vocabulary_text("\xff ok"), "ok");   // ill-formed bytes are dropped
}

TEST(RecordingVocabulary, applies_while_set_and_logs_the_clear) {
  test::LogCapture logs;
  TranscriptionService service;
  service.set_recording_vocabulary({"NightOwl"});
  EXPECT_TRUE(logs.contains("Custom vocabulary active for this recording: 1 term(s)"));
  EXPECT_EQ(service.apply_recording_vocabulary("the night owl"), "the NightOwl");
  service.set_recording_vocabulary({});
  EXPECT_TRUE(logs.contains("Custom vocabulary cleared"));
  EXPECT_EQ(service.apply_recording_vocabulary("the night owl"), "the night owl");
}


}  // namespace
}  // namespace vl::transcription
