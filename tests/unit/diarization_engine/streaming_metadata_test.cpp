/*
 * Covers two parts that turn loose input into settings or labels: the reader of streaming
 * metadata, which falls back to a default for each value it cannot accept, and the clustering of
 * speaker embeddings.
 */
#include <gtest/gtest.h>

#include <string>

#include "diarization_engine/pipeline/clustering.hpp"
#include "diarization_engine/sortformer/model.hpp"

namespace vl::diarization {
namespace {

std::string numbers(std::size_t count, const char* separator) {
  std::string out;
  // The values cycle through 0, 0.5 and 1, so a list that was parsed differs from the all-zero
  // default.
  for (std::size_t i = 0; i < count; ++i) out += (i ? separator : "") + std::to_string(0.5 * static_cast<double>(i % 3));
  return out;
}

TEST(SortformerMetadata, DefaultsApplyToMissingOrBadValues) {
  const auto none = read_streaming_metadata(std::nullopt);
  EXPECT_EQ(none.chunk_len, 340u);
  EXPECT_EQ(none.fifo_len, 40u);
  EXPECT_EQ(none.spkcache_len, 264u);
  EXPECT_EQ(none.right_context, 40u);
  EXPECT_EQ(none.spkcache_update_period, 300u);
  EXPECT_EQ(none.silence_embedding, std::vector<float>(512, 0.0f));

  struct Case {
    const char* value;
    std::uint32_t want;
  };
  // Accepted are digits with an optional plus, up to what 32 bits hold. A space, a minus, an
  // exponent, no text or an overflow gives 340, yet "0" is a valid value and stays 0.
  for (const Case c : {Case{"+200", 200}, Case{"200", 200}, Case{" 200", 340}, Case{"-200", 340}, Case{"2e2", 340},
                       Case{"", 340}, Case{"99999999999", 340}, Case{"0", 0}}) {
    const auto s = read_streaming_metadata(std::map<std::string, std::string>{{"chunk_len", c.value}});
    EXPECT_EQ(s.chunk_len, c.want) << '"' << c.value << '"';
  }
}

TEST(SortformerMetadata, SilenceEmbeddingNeedsExactly512Numbers) {
  auto read = [](const std::string& text) {
    return read_streaming_metadata(std::map<std::string, std::string>{{"learnable_sil_emb", text}}).silence_embedding;
  };
  EXPECT_EQ(read(numbers(511, ",")), std::vector<float>(512, 0.0f));
  EXPECT_EQ(read(numbers(513, ",")), std::vector<float>(512, 0.0f));
  const auto spaced = read(numbers(512, " , "));
  ASSERT_EQ(spaced.size(), 512u);
  EXPECT_FLOAT_EQ(spaced[1], 0.5f);
  EXPECT_FLOAT_EQ(spaced[2], 1.0f);
  // The count of fields is right here, but one bad field still discards the whole list.
  EXPECT_EQ(read(numbers(511, ",") + ",x"), std::vector<float>(512, 0.0f));
}

TEST(SpeakerClustering, ThresholdOrCountDecides) {
  // The last vector lies between the groups but points closer to the third (cosine about 0.86)
  // than to the fourth (about 0.68), hence its label 0.
  const std::vector<std::vector<float>> e{{1.0f, 0.0f, 0.1f}, {0.0f, 1.0f, 0.0f}, {0.9f, 0.1f, 0.0f}, {0.1f, 0.9f, 0.1f}, {0.8f, 0.6f, 0.0f}};
  // Far apart: two groups, and the one between them joins one of them at a loose threshold.
  EXPECT_EQ(cluster_embeddings(e, -1, 0.5f), (std::vector<std::uint32_t>{0, 1, 0, 1, 0}));
  EXPECT_EQ(cluster_embeddings(e, -1, 0.01f), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  // A count of -1 leaves the decision to the threshold; a positive count, as here, overrides it.
  // Labels are numbered in order of first appearance.
  EXPECT_EQ(cluster_embeddings(e, 1, 0.7f), (std::vector<std::uint32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(cluster_embeddings(e, 3, 0.7f).size(), 5u);
  EXPECT_TRUE(cluster_embeddings({}, -1, 0.7f).empty());
}

}  // namespace
}  // namespace vl::diarization
