// Recall of the live speech detection: spoken phrases (espeak-ng voices, -40 to -6 dBFS peak,
// quiet, over pink noise or over a chord) with pauses between them, played into the test sound
// server's virtual microphone and taken through capture, the microphone chain and the pipeline
// task to its speech segments. Beside it the same phrases before capture through Silero alone
// (the reference), and through the microphone chain and detector without a sound server.
// usage: speech_recall_bench [PHRASES] [--offline]   (run.sh sets the environment)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture/stream.hpp"
#include "audio/pipeline/audio_processing.hpp"
#include "audio/pipeline/device_processor.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "audio/pipeline/resampler.hpp"
#include "audio/pipeline/vad.hpp"
#include "integration/audio_pipeline/capture_recording.hpp"
#include "integration/engines/wav.hpp"
#include "support/log.hpp"
#include "support/onnx_runtime.hpp"
#include "support/process.hpp"

namespace {
using namespace vl;
using namespace vl::audio;
using vl::audio::test_rig::Recording;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 16000;  // the virtual microphone's rate
// `make_playlist` picks from the levels, voices and backgrounds with the written-out sizes 7, 4
// and 3, so a table and its number must change together.
constexpr int kLevels[] = {-40, -34, -28, -22, -16, -10, -6};
constexpr const char* kVoices[] = {"en", "en-us", "en+f3", "en+m3"};
// Index 0 must stay the quiet case: `make_playlist` tests the index for zero to skip mixing.
// Indexes 1 and 2 match the kinds that `background` knows.
constexpr const char* kBackgrounds[] = {"quiet", "pink noise", "chord"};
constexpr const char* kWords[] = {"seven", "river",  "orange", "window", "planet", "market", "silver", "garden",
                                  "yellow", "doctor", "monday", "castle", "number", "travel", "button", "winter",
                                  "paper",  "forest", "basket", "letter", "coffee", "bridge", "engine", "summer",
                                  "pocket", "island", "rocket", "mirror", "tunnel", "candle", "violin", "harbour"};
// Far below the shortest pause of 1.3 s, so the widened windows of two neighbouring phrases stay
// at least 1 s apart.
constexpr double kTolerance = 0.15;  // s of slack on either side of a phrase when matching segments

// What was spoken and where. The times span the audible part only, without the silence the speech
// tool leaves around it, since recall is judged against them.
struct Phrase {
  std::string text;
  const char* voice = "";
  int level = 0;
  int background = 0;
  double start = 0.0, end = 0.0;  // s on the playlist
};

struct Span {
  double start = 0.0, end = 0.0;  // s on the road's own clock
};

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Runs a helper program to its end, for at most 30 s. On failure it prints the program's own error
// output, or the reason it could not be run, and returns false.
bool run_tool(const std::string& program, std::vector<std::string> args) {
  process::Command c;
  c.program = program;
  c.args = std::move(args);
  c.timeout = 30s;
  auto r = process::run(c);
  if (!r.ok() || !r->success()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r.ok() ? r->err.c_str() : r.error_text().c_str());
    return false;
  }
  return true;
}

// An unreadable file gives an empty vector, which callers take as having no audio.
std::vector<float> read16(const fs::path& p) {
  auto wav = test::read_wav_s16_mono(p);
  return wav ? std::move(wav->samples) : std::vector<float>{};
}

// Writes the 44-byte header field by field and then the samples, copying numbers as they lie in
// memory. WAV is little-endian, so this needs a little-endian machine.
void write16(const fs::path& p, const std::vector<float>& x) {
  std::ofstream out(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(x.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the data. One second of audio
  // has 32,000 data bytes and gives 32,036.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (float v : x) {
    // Speech at -6 dBFS plus a background may pass full scale, and without the clamp the
    // conversion to 16 bits could wrap into a loud click.
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    out.write(reinterpret_cast<const char*>(&s), 2);
  }
}

// A sox-made background of `seconds` at 16 kHz.
std::vector<float> background(const fs::path& dir, int kind, double seconds) {
  const fs::path f = dir / ("background" + std::to_string(kind) + ".wav");
  const std::string d = std::to_string(seconds);
  // The null input makes sox generate the sound itself. The effects appended below belong to
  // `synth` and the gain after it, so their order matters.
  const std::vector<std::string> head = {"-n", "-r", "16000", "-c", "1", "-b", "16", f.string(), "synth", d};
  std::vector<std::string> args = head;
  if (kind == 1) args.insert(args.end(), {"pinknoise", "gain", "-45"});
  // Four steady notes with a tremolo of 3 Hz at 40% depth: a tonal sound with a slow pulse, but no
  // speech.
  if (kind == 2)
    args.insert(args.end(), {"sine", "C4", "sine", "E4", "sine", "G4", "sine", "C3", "tremolo", "3", "40", "gain", "-38"});
  if (!run_tool("sox", args)) return {};
  return read16(f);
}

// The phrases, one after the other with pauses, as one 16 kHz track.
std::vector<float> make_playlist(const fs::path& dir, int count, std::vector<Phrase>& phrases) {
  // One second of silence comes before the first pause, so no road has to detect speech from its
  // very first samples.
  std::vector<float> track(static_cast<std::size_t>(1.0 * kRate), 0.0f);
  // Slot 0, the quiet case, stays empty. Eight seconds of each other background are made once and
  // looped under the phrases.
  std::vector<std::vector<float>> backgrounds(3);
  for (int k = 1; k < 3; ++k) backgrounds[static_cast<std::size_t>(k)] = background(dir, k, 8.0);
  // A small generator with a fixed seed, so the same arguments give the same words and pauses with
  // whatever standard library. It wraps modulo 2^32, and the shift drops the low bits, whose short
  // periods would show in the small remainders taken below.
  std::uint32_t lcg = 12345;
  auto next = [&] {
    lcg = lcg * 1664525u + 1013904223u;
    return lcg >> 8;
  };
  for (int i = 0; i < count; ++i) {
    Phrase p;
    const int words = 3 + static_cast<int>(next() % 3);
    for (int w = 0; w < words; ++w) p.text += std::string(w ? " " : "") + kWords[next() % std::size(kWords)];
    // The three indexes run at different speeds, so 21 phrases cover each level with each
    // background, and 84 cover these with each voice too. Phrase 9, for example, gets "en-us", -28
    // dBFS and pink noise.
    p.voice = kVoices[i % 4];
    p.level = kLevels[i % 7];
    p.background = (i / 7) % 3;
    const fs::path raw = dir / "raw.wav", levelled = dir / "phrase.wav";
    // The speech is brought to 16 kHz mono and its peak set to the wanted level. If either tool
    // fails the track comes back empty, and `main` ends the run.
    if (!run_tool("espeak-ng", {"-v", p.voice, "-w", raw.string(), p.text}) ||
        !run_tool("sox", {raw.string(), "-r", "16000", "-c", "1", "-b", "16", levelled.string(), "norm",
                          std::to_string(p.level)}))
      return {};
    const std::vector<float> x = read16(levelled);
    // The level as an amplitude: -40 dBFS gives 0.01 and -20 dBFS gives 0.1. Tying the threshold
    // below to it finds the edges of quiet and loud phrases alike.
    const float peak = std::pow(10.0f, static_cast<float>(p.level) / 20.0f);
    // First and last sample above 5% of the peak. `first` starts past the end, so it stays there
    // when nothing is loud enough.
    std::size_t first = x.size(), last = 0;
    for (std::size_t k = 0; k < x.size(); ++k)
      if (std::abs(x[k]) > 0.05f * peak) {
        first = std::min(first, k);
        last = k;
      }
    // A phrase without audible sound is left out of both track and list, so there may be fewer
    // phrases than asked for.
    if (first >= x.size()) continue;
    // Pauses of 1.3, 1.4, 1.5 or 1.6 s, varied so that phrases don't fall into a fixed rhythm.
    const auto pause = static_cast<std::size_t>((1.3 + 0.1 * static_cast<double>(next() % 4)) * kRate);
    const std::size_t slot = track.size();
    track.resize(slot + pause, 0.0f);
    // Must come after the pause is added and before the samples are, while the track's size is the
    // place where the phrase will begin.
    p.start = static_cast<double>(track.size() + first) / kRate;
    p.end = static_cast<double>(track.size() + last) / kRate;
    track.insert(track.end(), x.begin(), x.end());
    // The background starts with the pause, not with the voice, so a detector has to tell the two
    // apart. It enters the loop at a random point in its first second and wraps at the end.
    if (p.background) {
      const auto& b = backgrounds[static_cast<std::size_t>(p.background)];
      for (std::size_t k = slot, j = next() % kRate; k < track.size() && !b.empty(); ++k, j = (j + 1) % b.size())
        track[k] += b[j];
    }
    phrases.push_back(std::move(p));
  }
  // Silence after the last phrase, so that it too can end in a pause like the others.
  track.resize(track.size() + static_cast<std::size_t>(2.0 * kRate), 0.0f);
  return track;
}

// `hit` counts phrases, while `empty` counts segments that touch no phrase. `found` has one entry
// per phrase, in playlist order.
struct Score {
  std::size_t hit = 0, empty = 0, segments = 0;
  double offset = 0.0;
  std::vector<bool> found;
};

// Matches segments to phrases at the road's delay, the offset up to `max_offset` s at which
// segments and phrases overlap the longest.
Score score(const std::vector<Span>& segs, const std::vector<Phrase>& phrases, double max_offset) {
  // Total time shared by phrases and segments when phrases are shifted by `offset`. Both lists
  // must be in time order: `j` moves past segments that end before the current phrase and never
  // goes back.
  auto overlap = [&](double offset) {
    double total = 0.0;
    std::size_t j = 0;
    for (const Phrase& p : phrases) {
      const double a = p.start + offset, b = p.end + offset;
      while (j < segs.size() && segs[j].end < a) ++j;
      for (std::size_t k = j; k < segs.size() && segs[k].start <= b; ++k)
        total += std::max(0.0, std::min(b, segs[k].end) - std::max(a, segs[k].start));
    }
    return total;
  };
  // Padded segments cover their phrase over a range of offsets: take the middle of that range.
  std::vector<std::pair<double, double>> tried;
  double most = 0.0;
  // Tries shifts in 5 ms steps and keeps all results, since the range of good ones is needed and
  // not just the best.
  for (double o = -0.1; o <= max_offset; o += 0.005) {
    tried.emplace_back(o, overlap(o));
    most = std::max(most, tried.back().second);
  }
  double first = 0.0, last = 0.0;
  bool seen = false;
  // Example with shifts up to 1 s: a phrase at 3.0-5.0 s and a segment at 3.0-5.6 s. Shifts from
  // about -0.04 to 0.64 s keep 98% of the overlap, and the middle is 0.30 s. Without segments
  // every shift ties at 0, and the middle of the range tried is taken.
  for (const auto& [o, v] : tried)
    if (v >= 0.98 * most) {
      if (!seen) first = o;
      last = o;
      seen = true;
    }
  const double best = (first + last) / 2.0;
  Score s;
  s.offset = best;
  s.segments = segs.size();
  s.found.assign(phrases.size(), false);
  std::vector<bool> used(segs.size(), false);
  std::size_t j = 0;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const double a = phrases[i].start + best - kTolerance, b = phrases[i].end + best + kTolerance;
    while (j < segs.size() && segs[j].end < a) ++j;
    // Any touch within the tolerance is a hit. Several pieces of one phrase all count as used, and
    // a segment that runs over two phrases finds both.
    for (std::size_t k = j; k < segs.size() && segs[k].start <= b; ++k)
      if (segs[k].end >= a) {
        s.found[i] = true;
        used[k] = true;
      }
    if (s.found[i]) ++s.hit;
  }
  s.empty = static_cast<std::size_t>(std::count(used.begin(), used.end(), false));
  return s;
}

// Feeds the track block by block, as a live source would, and collects the segments in seconds.
// The processor is taken by value, so a road works on its own detector state. `block` counts
// samples at the rate that processor was made for.
Result<std::vector<Span>> detect(VadProcessor vad, const std::vector<float>& x, std::size_t block) {
  std::vector<Span> out;
  auto take = [&](std::vector<SpeechSegment>& segs) {
    for (auto& s : segs) out.push_back({s.start_ms / 1000.0, s.end_ms / 1000.0});
  };
  for (std::size_t at = 0; at < x.size(); at += block) {
    // The last block may be shorter than the rest.
    auto segs = vad.process(std::span<const float>(x).subspan(at, std::min(block, x.size() - at)));
    if (!segs.ok()) return segs.error();
    take(*segs);
  }
  // Speech still open at the end of the track comes out only here; without the flush that last
  // segment would be missing from the score.
  auto rest = vad.flush(std::nullopt);
  if (!rest.ok()) return rest.error();
  take(*rest);
  return out;
}

// The microphone chain of capture without a sound server: persistent resampler to 48 kHz,
// high-pass filter and (when asked) the loudness normaliser, in 10 ms device blocks.
std::vector<float> microphone_chain(const std::vector<float>& x, bool normalise) {
  // The ratio 3.0 is 48,000 / 16,000. The resampler, filter and normaliser live outside the loop
  // because they carry state from block to block, and making them anew would put a break at each
  // border.
  auto resampler = SincResampler::create(3.0, kResamplerMaxRelativeRatio, choose_preset(3.0), 512, 1).value();
  HighPassFilter high_pass(48000.0f, 80.0f);
  auto normaliser = LoudnessNormalizer::create(1, 48000).value();
  std::vector<float> out;
  out.reserve(x.size() * 3);
  // Steps by the 512 samples the resampler was made for, 32 ms at 16 kHz. A shorter rest is
  // dropped, which costs no speech because the playlist ends in 2 s of silence.
  for (std::size_t at = 0; at + 512 <= x.size(); at += 512) {
    auto y = resampler.process(std::span<const float>(x).subspan(at, 512)).value();
    y = high_pass.process(y);
    if (normalise) y = normaliser.process(y);
    out.insert(out.end(), y.begin(), y.end());
  }
  return out;
}

// The lag (s, 0 to 3) of `captured` behind `played`, from their 10 ms loudness envelopes.
double capture_lag(const std::vector<float>& played, const std::vector<float>& captured) {
  // Loudness as the logarithm of the RMS of 160 samples. The small constant keeps digital silence
  // at -7 instead of minus infinity.
  auto envelope = [](const std::vector<float>& x) {
    std::vector<double> e;
    for (std::size_t at = 0; at + 160 <= x.size(); at += 160) {
      double sum = 0.0;
      for (std::size_t k = at; k < at + 160; ++k) sum += static_cast<double>(x[k]) * x[k];
      e.push_back(std::log10(1e-7 + std::sqrt(sum / 160.0)));
    }
    return e;
  };
  const auto a = envelope(played), b = envelope(captured);
  double best = -1e300;
  std::size_t lag = 0;
  // Correlates the envelopes at 0 to 300 frames, which is 3 s. Adding 7 makes digital silence
  // weigh nothing, while an RMS of 0.01 weighs about 5, so the sum peaks where loud parts meet
  // loud parts. On a tie the smaller lag wins.
  for (std::size_t l = 0; l <= 300; ++l) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size() && i + l < b.size(); ++i) sum += (a[i] + 7.0) * (b[i + l] + 7.0);
    if (sum > best) {
      best = sum;
      lag = l;
    }
  }
  return static_cast<double>(lag) * 0.01;
}

// Segments of the live road on the playlist's clock (the capture's lag taken off).
Result<std::vector<Span>> live(const fs::path& playlist, const std::vector<float>& track, const fs::path& model,
                               std::shared_ptr<const OnnxRuntime> runtime) {
  // Used below to give the player the track's own length plus a minute before it is taken as hung.
  const double seconds = static_cast<double>(track.size()) / kRate;
  auto recording = std::make_shared<Recording>();
  auto transcription = std::make_shared<ChunkChannel>();
  PipelineConfig config;
  config.recording = recording;
  config.transcription = transcription;
  config.vad_model = model;
  config.onnx = std::move(runtime);
  AudioPipelineManager manager;
  // The pipeline is started before the streams are opened, so it is there when the first captured
  // audio comes in.
  VL_TRY(manager.start_audio_pipeline(config));
  {
    auto host = make_pulse_host();
    auto mic = create_audio_stream(std::make_shared<AudioDevice>(AudioDevice{"VirtualMic", DeviceDirection::Input}),
                                   *recording, DeviceType::Microphone, *host);
    if (!mic.ok()) return mic.error();
    // The system side is opened as well, so the pipeline runs with both of its sources, although
    // the playlist is sent to the microphone only.
    auto sys = create_audio_stream(std::make_shared<AudioDevice>(AudioDevice{"MeetSink", DeviceDirection::Output}),
                                   *recording, DeviceType::System, *host);
    if (!sys.ok()) return sys.error();
    process::Command c;
    c.program = "paplay";
    c.args = {"-d", "mic_feed", playlist.string()};
    auto player = process::Child::spawn(c);
    if (!player.ok()) return player.error();
    if (!(*player)->wait(std::chrono::milliseconds(static_cast<long>((seconds + 60.0) * 1000)))) return fail("paplay hung");
    std::this_thread::sleep_for(1s);  // the last phrase is still on its way through the server
    // The order from here on matters: stop the streams, take the sender away, then flush and stop
    // the pipeline. The channel is read after that, so the last segments are in it.
    AudioStream::stop(std::move(mic).value());
    AudioStream::stop(std::move(sys).value());
  }
  recording->set_pipeline_sender(nullptr);
  VL_TRY(manager.force_flush_and_stop());
  const std::vector<float> captured = recording->captured();
  // `capture_lag` measures both signals in frames of 160 samples, so a capture at another rate
  // would give a meaningless lag.
  if (recording->capture_rate() != kRate || captured.empty()) return fail("the microphone did not capture 16 kHz mono");
  const double lag = capture_lag(track, captured);
  std::printf("capture lags playback by %.2f s\n", lag);
  // Takes the lag off each piece to put it on the playlist's clock; its length follows from its
  // sample count. What delay is left is found by `score`.
  std::vector<Span> out;
  while (auto c = transcription->try_receive())
    out.push_back({c->timestamp - lag, c->timestamp - lag + static_cast<double>(c->data.size()) / kVadRate});
  // `score` walks the segments in time order.
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  return out;
}

// Prints one road's recall and its share of empty segments, then recall by level and by
// background. `phrases` must not be empty, as it is the divisor; `main` ends before this if it is.
void report(const char* road, const Score& s, const std::vector<Phrase>& phrases, bool verbose) {
  const double n = static_cast<double>(phrases.size());
  std::printf("%-34s recall %6.2f %% (%zu/%zu)  empty segments %5.2f %% (%zu/%zu)  delay %.2f s\n", road,
              100.0 * static_cast<double>(s.hit) / n, s.hit, phrases.size(),
              s.segments ? 100.0 * static_cast<double>(s.empty) / static_cast<double>(s.segments) : 0.0, s.empty,
              s.segments, s.offset);
  // Each pair holds phrases found and phrases played, so "-40:25/29" means 25 of 29 found at that
  // level.
  std::map<int, std::pair<int, int>> by_level;
  std::map<int, std::pair<int, int>> by_background;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    auto& l = by_level[phrases[i].level];
    auto& b = by_background[phrases[i].background];
    ++l.second;
    ++b.second;
    if (s.found[i]) {
      ++l.first;
      ++b.first;
    } else if (verbose) {
      std::printf("    missed #%zu at %.2f s: %d dBFS, %s, %s: \"%s\"\n", i, phrases[i].start, phrases[i].level,
                  kBackgrounds[phrases[i].background], phrases[i].voice, phrases[i].text.c_str());
    }
  }
  std::printf("    by level:");
  for (auto& [k, v] : by_level) std::printf(" %d:%d/%d", k, v.first, v.second);
  std::printf("   by background:");
  for (auto& [k, v] : by_background) std::printf(" %s:%d/%d", kBackgrounds[k], v.first, v.second);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int count = 200;
  bool offline_only = false;
  // Any argument other than the flag is read as the phrase count. Text that is not a number reads
  // as 0 and is raised to 1.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--offline")
      offline_only = true;
    else
      count = std::max(1, std::atoi(argv[i]));
  }
  log::set_filter(env_or("VANTIRO_LOG_FILTER", "warn"));
  const bool verbose = env_or("BENCH_VERBOSE", "0") == "1";
  const fs::path build = env_or("VL_BINARY_DIR", "."), third_party = env_or("VL_THIRD_PARTY", "third_party");
  const fs::path model = third_party / "silero-vad" / "silero_vad_v5.onnx";
  const auto runtime = std::make_shared<OnnxRuntime>();
  if (auto api = runtime->load(build / "bin" / kOnnxRuntimeLibrary); !api.ok()) {
    std::fprintf(stderr, "ONNX Runtime: %s\n", api.error_text().c_str());
    return 1;
  }
  // The process id keeps the working files of runs started side by side apart.
  const fs::path dir = fs::temp_directory_path() / ("speech-recall-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<Phrase> phrases;
  const std::vector<float> track = make_playlist(dir, count, phrases);
  // The track is empty when a tool failed, and the list is empty when no phrase had audible sound.
  // Neither leaves anything to measure.
  if (track.empty() || phrases.empty()) return 1;
  const fs::path playlist = dir / "playlist.wav";
  write16(playlist, track);
  // Line buffering shows each result as its road ends, even when the output goes to a file or a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("%zu phrases, %.1f s of audio\n", phrases.size(), static_cast<double>(track.size()) / kRate);

  int rc = 0;
  // Scores and prints one road. A road that fails sets the exit code but does not stop the ones
  // after it.
  auto road = [&](const char* name, Result<std::vector<Span>> segs, double max_offset) {
    if (!segs.ok()) {
      std::printf("%-34s failed: %s\n", name, segs.error_text().c_str());
      rc = 1;
      return;
    }
    report(name, score(*segs, phrases, max_offset), phrases, verbose);
  };
  // The reference for the other roads: the bare model gets the track as it is, in blocks of 480
  // samples, which is 30 ms at 16 kHz.
  road("Silero alone, raw 16 kHz",
       detect(VadProcessor::with_scorer(kRate, kPipelineRedemptionMs,
                                        open_silero_scorer(runtime, model, SileroInput::AsGiven).value()),
              track, 480),
       0.3);
  road("detector, raw 16 kHz", detect(VadProcessor::create(runtime, kRate, kPipelineRedemptionMs, model).value(), track, 480),
       0.3);
  // The 28,800 samples per block are 600 ms at 48 kHz. Comparing this road with the next shows
  // what the normaliser alone changes.
  road("chain without normaliser, 48 kHz",
       detect(VadProcessor::create(runtime, 48000, kPipelineRedemptionMs, model).value(), microphone_chain(track, false),
              28800),
       0.3);
  road("chain with normaliser, 48 kHz",
       detect(VadProcessor::create(runtime, 48000, kPipelineRedemptionMs, model).value(), microphone_chain(track, true),
              28800),
       0.3);
  // Searches shifts up to 1 s instead of 0.3 s, leaving more room for delay that remains after the
  // measured capture lag is taken off.
  if (!offline_only) road("live: sound server to segments", live(playlist, track, model, runtime), 1.0);
  fs::remove_all(dir);
  return rc;
}
