/*
 * Lists devices and captures sound through a running PulseAudio server, checking what arrives
 * against what was played. The server must have VirtualMic as its default input, hearing what is
 * played into mic_feed, and MeetSink as its default output, played to as meet_sink. Streams
 * deliver into a Recorder while the test thread polls it, so a recorder has to outlive its stream.
 * The last test also loads and unloads a sink of its own, then points the client at a server that
 * does not exist.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "audio/capture/stream.hpp"
#include "audio/devices/discovery.hpp"
#include "pulse_rig.hpp"

namespace vl::audio {
namespace {

using namespace std::chrono_literals;

TEST(PulseDevices, lists_the_virtual_microphone_and_the_null_sink_with_stable_names) {
  auto host = make_pulse_host();
  auto first = list_audio_devices(*host);
  ASSERT_TRUE(first.ok()) << first.error_text();
  auto has = [&](const AudioDevice& d) { return std::find(first->begin(), first->end(), d) != first->end(); };
  EXPECT_TRUE(has({"VirtualMic", DeviceDirection::Input}));
  EXPECT_TRUE(has({"MeetSink", DeviceDirection::Output}));
  // Monitors are no microphones.
  for (const auto& d : *first) EXPECT_EQ(d.name.find("Monitor of"), std::string::npos) << d.name;
  // A second listing must match in content and in order.
  EXPECT_EQ(*list_audio_devices(*host), *first);
  EXPECT_EQ(default_input_device(*host)->name, "VirtualMic");
  EXPECT_EQ(default_output_device(*host)->name, "MeetSink");
}

struct Capture {
  test::Recorder recorder;
  std::optional<AudioStream> stream;
};

// Two seconds of speech with a second of silence before and 1.5 s after, captured on both paths at once.
TEST(PulseCapture, microphone_and_loopback_streams_deliver_speech_where_it_was_played) {
  auto host = make_pulse_host();
  test::TempDir dir;
  auto file = test::speech_file(dir, 1.0, 2.0, 1.5);
  auto played = test::read_wav16(file);
  // Spans count envelope frames, ten to a second. The file's one second of silence puts the onset
  // near frame 10, so an onset of 8 or less means the file itself is wrong.
  auto [onset, end] = test::loud_span(test::envelope(played, 16000), 0.02f);
  ASSERT_GT(onset, 8);

  Capture mic, loop;
  auto mic_stream = create_audio_stream(std::make_shared<AudioDevice>(AudioDevice{"VirtualMic", DeviceDirection::Input}),
                                        mic.recorder, DeviceType::Microphone, *host);
  ASSERT_TRUE(mic_stream.ok()) << mic_stream.error_text();
  auto loop_stream = create_audio_stream(std::make_shared<AudioDevice>(AudioDevice{"MeetSink", DeviceDirection::Output}),
                                         loop.recorder, DeviceType::System, *host);
  ASSERT_TRUE(loop_stream.ok()) << loop_stream.error_text();
  EXPECT_EQ(loop.recorder.rate, 48000u);
  // Both streams must be delivering before anything is played, or the start of the speech could be
  // missed. At 48000 Hz, 4800 samples are 0.1 s.
  ASSERT_TRUE(test::eventually([&] { return mic.recorder.size() > 1600 && loop.recorder.size() > 4800; }, 5s));

  // Taken before playback starts, so that frame 0 of each envelope below falls just before the
  // play calls.
  std::size_t mic_at = mic.recorder.size(), loop_at = loop.recorder.size();
  auto p1 = test::play("mic_feed", file);
  auto p2 = test::play("meet_sink", file);
  ASSERT_TRUE(p1 && p2);
  p1->wait(15s);
  p2->wait(15s);
  // Leaves time for sound still in the server's buffers to reach the recorders before the streams
  // stop.
  std::this_thread::sleep_for(300ms);
  AudioStream::stop(std::move(mic_stream).value());
  AudioStream::stop(std::move(loop_stream).value());

  for (auto* c : {&mic, &loop}) {
    const std::uint32_t rate = c->recorder.rate;
    auto samples = c->recorder.copy();
    std::size_t at = c == &mic ? mic_at : loop_at;
    ASSERT_GT(samples.size(), at);
    std::vector<float> after(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
    auto env = test::envelope(after, rate);
    auto [got_onset, got_end] = test::loud_span(env, 0.02f);
    SCOPED_TRACE(c == &mic ? "microphone" : "loopback");
    ASSERT_GE(got_onset, 0) << "no speech captured";
    // paplay's own start-up delay varies with machine load, so the onset gets up to a second of
    // slack; the length of the speech span is what capture must keep.
    EXPECT_GE(got_onset, onset - 2) << "speech starts before it was played";
    EXPECT_LE(got_onset, onset + 10) << "speech arrives more than a second late";
    // With a played span of 20 frames, 18 to 22 pass.
    EXPECT_NEAR(got_end - got_onset, end - onset, 2) << "speech span stretched or cut";
    // Outside the speech the limit is 0.01, stricter than the 0.02 that finds it. The frames
    // beside each edge are left out: for a span of 10 to 30, frames 0 to 7 and 33 onwards are
    // checked.
    for (int i = 0; i + 2 < got_onset; ++i) EXPECT_LT(env[static_cast<std::size_t>(i)], 0.01f) << "frame " << i;
    for (std::size_t i = static_cast<std::size_t>(got_end) + 3; i < env.size(); ++i) EXPECT_LT(env[i], 0.01f) << "frame " << i;
    EXPECT_TRUE(c->recorder.error_copy().empty());
  }
}

TEST(PulseCapture, a_vanished_device_is_reported_to_the_stream_and_an_absent_server_is_an_error) {
  auto host = make_pulse_host();
  // The process id keeps the sink's name and description apart from those of another run on the
  // same server.
  const std::string sink = "vl_vanish_" + std::to_string(::getpid());
  const std::string desc = "Vanish" + std::to_string(::getpid());
  // Keeps the module id that pactl prints, which the unload below needs. The stream finds the sink
  // by its description, not by its sink_name.
  auto module = test::pactl({"load-module", "module-null-sink", "sink_name=" + sink, "sink_properties=device.description=" + desc});
  ASSERT_FALSE(module.empty());
  test::Recorder recorder;
  auto stream = create_audio_stream(std::make_shared<AudioDevice>(AudioDevice{desc, DeviceDirection::Output}), recorder,
                                    DeviceType::System, *host);
  ASSERT_TRUE(stream.ok()) << stream.error_text();
  test::pactl({"unload-module", module});
  // The loss is reported while the stream is still open and some time after the unload, hence the
  // polling.
  ASSERT_TRUE(test::eventually([&] { return !recorder.error_copy().empty(); }, 5s));
  EXPECT_EQ(recorder.error_copy().front(), "The requested device is no longer available");
  AudioStream::stop(std::move(stream).value());

  // Holds to the end of the test, and comes after the pactl calls because pactl reads PULSE_SERVER
  // too.
  test::ScopedEnv gone("PULSE_SERVER", "unix:/nonexistent/vantiro-test/native");
  auto refused = create_audio_stream(std::make_shared<AudioDevice>(AudioDevice{"VirtualMic", DeviceDirection::Input}),
                                     recorder, DeviceType::Microphone, *host);
  ASSERT_FALSE(refused.ok());
  // Only the prefix is compared; the reason after it may vary.
  EXPECT_EQ(refused.error_text().rfind("Failed to connect to the audio server: ", 0), 0u) << refused.error_text();
  auto listed = list_audio_devices(*host);
  // Without a server, opening a stream is an error, but listing succeeds with no devices.
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(trigger_audio_permission(*host));
}

}  // namespace
}  // namespace vl::audio
