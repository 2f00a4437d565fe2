/*
 * Follows a meeting from process name to offer. A program path is looked up in the table of known
 * applications, the matches are merged into one session per application, and a tracker decides
 * from those sessions and the time when to offer a recording. These steps are tested as plain
 * functions with times given in milliseconds. The remaining tests run the whole detector on a
 * virtual clock through a rig that supplies the scan results and collects the offer events.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices/meeting_app_detector.hpp"
#include "audio/devices/meeting_apps.hpp"
#include "runtime/clock.hpp"
#include "shell/app.hpp"

namespace vl::audio {
namespace {

TEST(LookupMeetingApp, matches_executables_linux_programs_and_bundles) {
  struct Case {
    const char* name;
    const char* key;  // null: no match
  };
  // The file name must match as a whole, in any case: "ZOOM.EXE" is found, while "zoom.exe.old"
  // and "zoomer" are not. Folder names don't count. Bundle ids are also matched without regard to
  // case, and "com.google.chromium" must not pass for Chrome.
  const Case cases[] = {
      {"C:\\Program Files\\Zoom\\bin\\ZOOM.EXE", "zoom"},
      {"C:\\Apps\\zoom.exe.old", nullptr},
      {"C:\\x\\msedgewebview2.exe", "webview2"},
      {"C:\\x\\unknown.exe", nullptr},
      {"/opt/zoom/zoom", "zoom"},
      {"/usr/lib/firefox-esr/firefox-esr", "firefox"},
      {"/opt/google/chrome/chrome", "chrome"},
      {"/usr/bin/zoomer", nullptr},
      {"US.ZOOM.xos", "zoom"},
      {"com.apple.WebKit.GPU.xpc", "safari"},
      {"com.google.chromium", nullptr},
  };
  for (const auto& c : cases) {
    auto row = lookup_meeting_app(c.name);
    if (!c.key) {
      EXPECT_FALSE(row.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(row.has_value()) << c.name;
    EXPECT_EQ(row->app_key, c.key) << c.name;
  }
  // A bare file name without a folder works as well.
  EXPECT_EQ(lookup_meeting_app("msedgewebview2.exe")->app_name, "Microsoft Edge WebView2");
}

TEST(MatchMeetingApps, merges_processes_of_one_app_and_skips_ourselves) {
  // Zoom records in process 10 and plays in process 12, so only a merged session has both flags
  // set. Process 13 is left out because of its path, though its file name is chrome, and process
  // 99 because of its id. An empty name matches nothing.
  std::vector<AudioSessionProcess> processes{
      {"/opt/zoom/zoom", 10, true, false},
      {"/usr/bin/firefox", 11, false, true},
      {"/opt/zoom/zoom", 12, false, true},
      {"/opt/Vantiro/chrome", 13, true, true},
      {"/opt/google/chrome/chrome", 99, true, true},  // our own id
      {"", 14, true, true},
  };
  auto apps = match_meeting_apps(processes, 99);
  ASSERT_EQ(apps.size(), 2u);
  // Sessions keep the order in which their applications first appear.
  EXPECT_EQ(apps[0].app_key, "zoom");
  EXPECT_TRUE(apps[0].input_active && apps[0].output_active);
  EXPECT_EQ(apps[1].app_key, "firefox");
  EXPECT_TRUE(apps[1].browser && !apps[1].input_active);
}

// Builds a session that always plays sound; `mic` false makes it playback only, which doesn't
// count as a call.
MeetingAppSession app(const char* key, bool mic = true) { return {key, std::string(key) + " App", false, mic, true}; }

TEST(NextMeetingCallOffer, offers_after_four_seconds_once_per_presence) {
  // The tracker holds the state between calls. The three flags at the end of each call are
  // recording, dictation and whether offering is switched on.
  MeetingCallTracker t;
  std::vector<MeetingAppSession> zoom{app("zoom")};
  EXPECT_FALSE(next_meeting_call_offer(t, 1000, zoom, false, false, true));
  EXPECT_FALSE(next_meeting_call_offer(t, 3000, zoom, false, false, true));
  // First seen at 1000, so at 3000 only two seconds have passed and at 5000 the four are complete.
  auto offer = next_meeting_call_offer(t, 5000, zoom, false, false, true);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->app_key, "zoom");
  EXPECT_FALSE(next_meeting_call_offer(t, 7000, zoom, false, false, true));
  // Away for less than a minute and back: still announced.
  EXPECT_FALSE(next_meeting_call_offer(t, 8000, {}, false, false, true));
  // Last seen at 7000 and back at 60000, a gap of 53 s, so the earlier announcement still holds.
  EXPECT_FALSE(next_meeting_call_offer(t, 60000, zoom, false, false, true));
  // Away for a minute: starts afresh.
  EXPECT_FALSE(next_meeting_call_offer(t, 61000, {}, false, false, true));
  EXPECT_FALSE(next_meeting_call_offer(t, 121000, {}, false, false, true));
  // Both records must go: a leftover start time would bring the next offer at once, a leftover
  // announcement would prevent it.
  EXPECT_TRUE(t.first_seen.empty() && t.announced.empty());
  EXPECT_FALSE(next_meeting_call_offer(t, 122000, zoom, false, false, true));
  EXPECT_TRUE(next_meeting_call_offer(t, 126000, zoom, false, false, true));
}

TEST(NextMeetingCallOffer, recording_marks_dictation_and_disabled_offering_wait) {
  MeetingCallTracker t;
  std::vector<MeetingAppSession> zoom{app("zoom")};
  // A call seen during a recording is marked as announced, so it isn't offered when the recording
  // ends.
  next_meeting_call_offer(t, 0, zoom, true, false, true);
  EXPECT_FALSE(next_meeting_call_offer(t, 10000, zoom, false, false, true));  // seen while recording

  MeetingCallTracker d;
  EXPECT_FALSE(next_meeting_call_offer(d, 0, zoom, false, true, true));
  EXPECT_FALSE(next_meeting_call_offer(d, 5000, zoom, false, false, false));
  // Dictation and the switched-off setting only hold the offer back. The presence still counts
  // from 0; counted from 5000 it would be one second old here and too young.
  EXPECT_TRUE(next_meeting_call_offer(d, 6000, zoom, false, false, true));

  MeetingCallTracker two;
  std::vector<MeetingAppSession> both{app("teams"), app("zoom"), app("firefox", false)};
  next_meeting_call_offer(two, 0, both, false, false, true);
  // Both are due at 4000, but one call returns at most one offer. Teams comes first in the list,
  // and Zoom follows at the next call.
  EXPECT_EQ(next_meeting_call_offer(two, 4000, both, false, false, true)->app_key, "teams");
  EXPECT_EQ(next_meeting_call_offer(two, 6000, both, false, false, true)->app_key, "zoom");
  EXPECT_FALSE(next_meeting_call_offer(two, 8000, both, false, false, true));  // playback only
}

TEST(DetectedMeetingAppJson, keeps_its_key_order) {
  nlohmann::ordered_json j = DetectedMeetingApp{"zoom", "Zoom", false};
  EXPECT_EQ(j.dump(), R"({"app_key":"zoom","app_name":"Zoom","browser":false})");
}

// A running detector on a virtual clock whose scans find what the test puts in `found`. scans(n)
// lets n periods pass, each time waiting until the scan is done.
struct Detection {
  rt::VirtualClock clock;
  shell::App app;
  // Guards `found`, `offered` and `closed`, which the detector's hooks and event listeners reach
  // while the test reads or replaces them.
  std::mutex mutex;
  std::vector<MeetingAppSession> found;
  std::vector<std::string> offered;
  std::vector<std::string> closed;
  // Atomic and outside the mutex, so a test can flip it between scans without locking.
  std::atomic<bool> recording{false};
  // Its hooks capture this object and point to the clock, so it has to stop before the other
  // members are destroyed.
  std::unique_ptr<MeetingAppDetector> detector;

  // `stored_offer`: the stored switch; none when the store cannot be read.
  explicit Detection(std::optional<bool> stored_offer = true) {
    app.listen("meeting-call-detected", [this](const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      offered.push_back(payload.at("app_key").get<std::string>());
    });
    app.listen("meeting-call-offer-closed", [this](const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      closed.push_back(payload.at("app_key").get<std::string>());
    });
    MeetingAppDetectionHooks hooks;
    hooks.is_recording = [this] { return recording.load(); };
    // Gives the detector three cases to start from: stored yes, stored no, and a store that
    // returns an error.
    hooks.offer_unscheduled_calls = [stored_offer]() -> Result<bool> {
      if (!stored_offer) return fail("store is locked");
      return *stored_offer;
    };
    hooks.detect = [this] {
      std::lock_guard lock(mutex);
      // Hands the detector a copy, so the test may replace `found` while a scan's result is still
      // in use.
      return std::optional(found);
    };
    hooks.clock = &clock;
    detector = std::make_unique<MeetingAppDetector>(hooks);
  }
  ~Detection() { detector->shutdown(); }

  void start(std::vector<MeetingAppSession> apps) {
    {
      // The sessions must be in place before start(), because the first scan runs without any time
      // passing. The lock ends before that call, since the scan takes the same mutex.
      std::lock_guard lock(mutex);
      found = std::move(apps);
    }
    detector->start(app);
    // The detector going to sleep means the first scan is done.
    EXPECT_TRUE(clock.wait_for_sleepers(1));
  }
  void scans(int n) {
    for (int i = 0; i < n; ++i) {
      // Two seconds is one scan period, so an application found by the first scan is due after two
      // more.
      clock.advance(std::chrono::seconds(2));
      EXPECT_TRUE(clock.wait_for_sleepers(1));
    }
  }
  std::vector<std::string> offers() {
    std::lock_guard lock(mutex);
    return offered;
  }
  std::vector<std::string> closes() {
    std::lock_guard lock(mutex);
    return closed;
  }
  void find(std::vector<MeetingAppSession> apps) {
    std::lock_guard lock(mutex);
    found = std::move(apps);
  }
  std::optional<std::string> open_offer() {
    auto offer = detector->open_offer();
    return offer ? std::optional(offer->app_key) : std::nullopt;
  }
};

TEST(MeetingAppDetector, keeps_the_offer_open_until_the_call_ends_a_recording_starts_or_it_is_declined) {
  Detection d;
  // This scan counts as time 0 for zoom; the two scans below bring it to four seconds.
  d.start({app("zoom")});
  EXPECT_EQ(d.open_offer(), std::nullopt);
  d.scans(2);
  EXPECT_EQ(d.open_offer(), "zoom");
  d.scans(3);
  EXPECT_EQ(d.open_offer(), "zoom") << "kept while the call goes on";
  EXPECT_TRUE(d.closes().empty());

  // The call ends: the application leaves the microphone (playing sound only is no call).
  d.find({app("zoom", false), app("slack")});
  d.scans(1);
  EXPECT_EQ(d.open_offer(), std::nullopt);
  EXPECT_EQ(d.closes(), std::vector<std::string>{"zoom"});

  // A recording answers the next one.
  d.scans(2);
  EXPECT_EQ(d.open_offer(), "slack");
  // A recording closes the open offer at the next scan, without the user having answered it.
  d.recording = true;
  d.scans(1);
  EXPECT_EQ(d.open_offer(), std::nullopt);
  EXPECT_EQ(d.closes(), (std::vector<std::string>{"zoom", "slack"}));

  // Declined: closed once; a second decline has nothing to close.
  d.recording = false;
  d.find({app("discord")});
  // The first of these scans only notices discord, so three are needed for four seconds.
  d.scans(3);
  EXPECT_EQ(d.open_offer(), "discord");
  // Takes effect at once, with no scan in between.
  d.detector->decline_offer(d.app);
  d.detector->decline_offer(d.app);
  EXPECT_EQ(d.open_offer(), std::nullopt);
  EXPECT_EQ(d.closes(), (std::vector<std::string>{"zoom", "slack", "discord"}));
  EXPECT_EQ(d.offers(), (std::vector<std::string>{"zoom", "slack", "discord"}));
}

TEST(MeetingAppDetector, offers_a_call_after_four_seconds_and_keeps_the_last_scan) {
  Detection d;
  d.start({app("zoom")});
  // Available before time has moved, from the scan made at start.
  auto presence = d.detector->presence();
  ASSERT_TRUE(presence);
  ASSERT_EQ(presence->apps.size(), 1u);
  EXPECT_EQ(presence->apps[0].app_key, "zoom");
  d.scans(1);
  EXPECT_TRUE(d.offers().empty());
  // Reaches eight seconds, so the offer falls due at the first of these scans and must not be
  // repeated by the other two.
  d.scans(3);
  EXPECT_EQ(d.offers(), std::vector<std::string>{"zoom"});
}

TEST(MeetingAppDetector, offers_nothing_for_an_app_that_talks_during_a_recording) {
  Detection d;
  // Set before start, so that the very first scan already sees the recording.
  d.recording = true;
  d.start({app("zoom")});
  d.scans(4);
  EXPECT_TRUE(d.offers().empty());
  d.recording = false;
  d.scans(4);
  EXPECT_TRUE(d.offers().empty()) << "seen during the recording, so not offered after it";
}

TEST(MeetingAppDetector, a_stored_no_holds_until_the_switch_is_turned_on) {
  Detection d(false);
  d.start({app("zoom")});
  EXPECT_FALSE(d.detector->offers_unscheduled_calls());
  d.scans(4);
  EXPECT_TRUE(d.offers().empty());
  d.detector->set_offer_unscheduled_calls(true);
  // One scan is enough after switching on, because the time of presence went on counting while
  // offers were held back.
  d.scans(1);
  EXPECT_EQ(d.offers(), std::vector<std::string>{"zoom"});
}

TEST(MeetingAppDetector, an_unreadable_store_keeps_offering) {
  // With no readable setting the detector falls back to offering.
  Detection d(std::nullopt);
  d.start({app("zoom")});
  EXPECT_TRUE(d.detector->offers_unscheduled_calls());
  d.scans(2);
  EXPECT_EQ(d.offers(), std::vector<std::string>{"zoom"});
}

}  // namespace
}  // namespace vl::audio
