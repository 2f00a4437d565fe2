// The source check on envelopes built for the purpose: the remote side's sound is in both tracks
// (the mix a little later), the user's voice only in the mix.
#include "audio/source_check/source_check.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "support/test_env.hpp"

namespace vl::audio {
namespace {

constexpr int kLag = 15;  // the mix runs 1.5 s behind the system track

struct Tracks {
  EnergyEnvelope system, mix;
};

// `frames` of system sound in bursts; the user speaks (loudly, with the system track silent) in
// [local_from, local_to).
Tracks make_tracks(std::size_t frames, std::size_t local_from, std::size_t local_to) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> level(0.02f, 0.3f);
  Tracks t;
  t.system.assign(frames, 0.0001f);
  for (std::size_t h = 0; h < frames; ++h) {
    const bool burst = (h / 7) % 3 != 0;
    if (burst && (h < local_from || h >= local_to + 9)) t.system[h] = level(random);
  }
  t.mix.assign(frames + kLag, 0.0001f);
  for (std::size_t h = 0; h < frames; ++h) t.mix[h + kLag] = t.system[h] * 1.05f;
  for (std::size_t h = local_from; h < local_to; ++h) t.mix[h + kLag] = 0.5f;
  return t;
}

TEST(SourceCheck, aligns_the_tracks_and_corrects_contradicted_labels) {
  const Tracks t = make_tracks(3000, 1000, 1100);
  auto alignment = align_tracks(t.system, t.mix);
  ASSERT_TRUE(alignment);
  EXPECT_NEAR(alignment->offset, kLag, 0.5);
  EXPECT_NEAR(alignment->drift, 0.0, 0.001);

  const std::vector<SourceCheckSegment> segments = {
      {"t1", "You", 20.0, 30.0},      // only the other side's sound: becomes Remote
      {"t2", "Remote", 100.0, 110.0},  // the user's voice: becomes You
      {"t3", "Remote", 40.0, 50.0},    // right already
      {"t4", "Speaker 2", 100.0, 110.0},  // a diarization name is never changed
      {"t5", "You", 100.0, 100.3},     // too few frames to judge
  };
  const auto updates = relabel_segments(segments, t.system, t.mix, *alignment);
  EXPECT_EQ(updates, (std::vector<SpeakerLabelUpdate>{{"t1", "Remote"}, {"t2", "You"}}));
}

TEST(SourceCheck, leaves_short_or_unrelated_tracks_unaligned) {
  const Tracks short_tracks = make_tracks(199, 50, 60);
  EXPECT_FALSE(align_tracks(short_tracks.system, short_tracks.mix));
  const EnergyEnvelope flat(500, 0.1f);
  EXPECT_FALSE(align_tracks(flat, flat));
}

TEST(SourceCheck, envelope_has_one_value_per_whole_frame) {
  std::vector<float> samples(kEnvelopeFrame * 2 + 100, 0.5f);
  const auto envelope = energy_envelope(samples);
  ASSERT_EQ(envelope.size(), 2u);
  EXPECT_FLOAT_EQ(envelope[0], 0.5f);
}

TEST(SourceCheck, folder_without_both_tracks_gives_nothing_and_a_bad_track_an_error) {
  test::TempDir dir;
  int decodes = 0;
  const DecodeOpenedMono16k decode = [&decodes](fs::Fd file, const std::filesystem::path& path,
                                                const std::function<bool()>&) -> Result<Mono16kFile> {
    EXPECT_TRUE(file.valid());
    ++decodes;
    if (path.filename() == "audio.mp4") return fail("Invalid data found when processing input");
    return Mono16kFile{std::vector<float>(kEnvelopeFrame * 300, 0.1f), 30.0, 16000, 1};
  };
  std::ofstream(dir / "audio.mp4") << "x";
  auto missing = source_check_folder(dir.path(), {}, decode);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(decodes, 0);
  std::ofstream(dir / "audio_system.wav") << "x";
  auto bad = source_check_folder(dir.path(), {}, decode);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error_text(), "Could not decode " + (dir / "audio.mp4").string() + ": Invalid data found when processing input");
  // A track that is a link or a FIFO is refused at its open, never decoded nor waited on.
  test::TempDir outside;
  std::ofstream(outside / "audio.mp4") << "x";
  std::filesystem::remove(dir / "audio.mp4");
  std::filesystem::create_symlink(outside / "audio.mp4", dir / "audio.mp4");
  decodes = 0;
  auto linked = source_check_folder(dir.path(), {}, decode);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error_text().rfind("Could not decode " + (dir / "audio.mp4").string() + ": ", 0), 0u) << linked.error_text();
  std::filesystem::remove(dir / "audio.mp4");
  ASSERT_EQ(::mkfifo((dir / "audio.mp4").c_str(), 0600), 0);
  EXPECT_FALSE(source_check_folder(dir.path(), {}, decode));
  EXPECT_EQ(decodes, 0);
}

}  // namespace
}  // namespace vl::audio
