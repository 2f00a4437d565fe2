/*
 * Turns a list of processes with audio streams into recognised applications, then decides over
 * repeated scans which one to offer as a call. detect_meeting_apps runs the scan and hands the
 * processes to match_meeting_apps, which looks each path up in fixed tables and merges processes
 * that share an app_key. next_meeting_call_offer takes such a list per scan and remembers earlier
 * scans only in the caller's tracker, so the same tracker has to come back each time with times
 * from the same clock. Nothing here locks, so a tracker must not be used by two threads at once.
 */
#include "audio/devices/meeting_apps.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "support/text.hpp"

namespace vl::audio {
namespace {

// Compared for equality with a lower-cased file name, so an entry containing a capital would never
// match. Rows sharing an app_key count as one application.
constexpr std::array<MeetingAppRow, 21> kExecutables{{
    {"zoom.exe", "zoom", "Zoom", false},
    {"ms-teams.exe", "teams", "Microsoft Teams", false},
    {"teams.exe", "teams", "Microsoft Teams", false},
    {"msteams.exe", "teams", "Microsoft Teams", false},
    {"webex.exe", "webex", "Webex", false},
    {"ciscocollabhost.exe", "webex", "Webex", false},
    {"atmgr.exe", "webex", "Webex", false},
    {"slack.exe", "slack", "Slack", false},
    {"discord.exe", "discord", "Discord", false},
    {"skype.exe", "skype", "Skype", false},
    {"g2mcomm.exe", "goto", "GoTo Meeting", false},
    {"whatsapp.exe", "whatsapp", "WhatsApp", false},
    {"signal.exe", "signal", "Signal", false},
    {"chrome.exe", "chrome", "Google Chrome", true},
    {"msedge.exe", "edge", "Microsoft Edge", true},
    {"msedgewebview2.exe", "webview2", "Microsoft Edge WebView2", true},
    {"firefox.exe", "firefox", "Firefox", true},
    {"brave.exe", "brave", "Brave", true},
    {"arc.exe", "arc", "Arc", true},
    {"vivaldi.exe", "vivaldi", "Vivaldi", true},
    {"opera.exe", "opera", "Opera", true},
}};

// Compared as prefixes, first match wins; capitals are fine because the lookup lowers both sides.
// The array size must equal the number of rows: a spare row would have an empty match, which is a
// prefix of every name.
constexpr std::array<MeetingAppRow, 23> kBundlePrefixes{{
    {"us.zoom.", "zoom", "Zoom", false},
    {"com.microsoft.teams", "teams", "Microsoft Teams", false},
    {"com.cisco.webex", "webex", "Webex", false},
    {"com.webex.", "webex", "Webex", false},
    {"Cisco-Systems.Spark", "webex", "Webex", false},
    {"com.apple.FaceTime", "facetime", "FaceTime", false},
    {"com.apple.avconferenced", "facetime", "FaceTime", false},
    {"com.tinyspeck.slackmacgap", "slack", "Slack", false},
    {"com.hnc.Discord", "discord", "Discord", false},
    {"com.skype.", "skype", "Skype", false},
    {"com.logmein.", "goto", "GoTo Meeting", false},
    {"net.whatsapp.WhatsApp", "whatsapp", "WhatsApp", false},
    {"org.whispersystems.signal-desktop", "signal", "Signal", false},
    {"com.google.Chrome", "chrome", "Google Chrome", true},
    {"com.microsoft.edgemac", "edge", "Microsoft Edge", true},
    {"org.mozilla.firefox", "firefox", "Firefox", true},
    {"com.brave.Browser", "brave", "Brave", true},
    {"company.thebrowser.Browser", "arc", "Arc", true},
    {"com.vivaldi.Vivaldi", "vivaldi", "Vivaldi", true},
    {"com.operasoftware.Opera", "opera", "Opera", true},
    {"com.apple.Safari", "safari", "Safari", true},
    {"net.imput.helium", "helium", "Helium", true},
    {"com.apple.WebKit.GPU", "safari", "Safari", true},
}};

// Linux executable file names (lower case) of the same applications, as their Linux packages
// install them: Zoom (/opt/zoom/zoom), Teams (teams, teams-for-linux), Webex (webex,
// CiscoCollabHost), Slack, Discord, Skype (skypeforlinux), WhatsApp (whatsapp-for-linux,
// whatsapp-desktop), Signal (signal-desktop), Chrome (/opt/google/chrome/chrome), Edge
// (/opt/microsoft/msedge/msedge), Firefox (firefox, firefox-esr, firefox-bin), Brave (brave,
// brave-browser), Vivaldi (vivaldi-bin) and Opera. GoTo Meeting, Arc, FaceTime, Safari, Helium
// and Edge WebView2 have no Linux program.
constexpr std::array<MeetingAppRow, 23> kLinuxBinaries{{
    {"zoom", "zoom", "Zoom", false},
    {"zoom.real", "zoom", "Zoom", false},
    {"teams", "teams", "Microsoft Teams", false},
    {"teams-for-linux", "teams", "Microsoft Teams", false},
    {"webex", "webex", "Webex", false},
    {"ciscocollabhost", "webex", "Webex", false},
    {"slack", "slack", "Slack", false},
    {"discord", "discord", "Discord", false},
    {"skypeforlinux", "skype", "Skype", false},
    {"whatsapp-for-linux", "whatsapp", "WhatsApp", false},
    {"whatsapp-desktop", "whatsapp", "WhatsApp", false},
    {"signal-desktop", "signal", "Signal", false},
    {"chrome", "chrome", "Google Chrome", true},
    {"google-chrome", "chrome", "Google Chrome", true},
    {"msedge", "edge", "Microsoft Edge", true},
    {"firefox", "firefox", "Firefox", true},
    {"firefox-esr", "firefox", "Firefox", true},
    {"firefox-bin", "firefox", "Firefox", true},
    {"brave", "brave", "Brave", true},
    {"brave-browser", "brave", "Brave", true},
    {"vivaldi-bin", "vivaldi", "Vivaldi", true},
    {"vivaldi", "vivaldi", "Vivaldi", true},
    {"opera", "opera", "Opera", true},
}};

// Accepts both separators, so a Windows path is cut correctly on Linux too. The result points into
// the argument, which must outlive it.
std::string_view file_name(std::string_view path) {
  auto slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Clamped to 0 because the times are wall-clock: after the clock steps back, an unsigned
// subtraction would wrap to a huge age and pass every threshold.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

void to_json(nlohmann::ordered_json& j, const DetectedMeetingApp& app) {
  j = nlohmann::ordered_json::object();
  j["app_key"] = app.app_key;
  j["app_name"] = app.app_name;
  j["browser"] = app.browser;
}

// The shape of the name picks the table. Names ending in .exe are settled by kExecutables alone.
// Names with a slash try kLinuxBinaries by file name, so "/opt/google/chrome/chrome" gives
// "chrome", and fall through to the prefixes when that misses. A bare "zoom" has no slash, reaches
// only the prefixes and finds nothing; so does an empty name.
std::optional<MeetingAppRow> lookup_meeting_app(std::string_view name) {
  std::string lower = text::ascii_lower(name);
  if (lower.size() >= 4 && lower.ends_with(".exe")) {
    auto file = file_name(lower);
    for (const auto& row : kExecutables)
      if (row.match == file) return row;
    return std::nullopt;
  }
  if (lower.find('/') != std::string::npos) {
    auto file = file_name(lower);
    for (const auto& row : kLinuxBinaries)
      if (row.match == file) return row;
  }
  for (const auto& row : kBundlePrefixes)
    if (lower.starts_with(text::ascii_lower(row.match))) return row;
  return std::nullopt;
}

std::vector<MeetingAppSession> match_meeting_apps(const std::vector<AudioSessionProcess>& processes,
                                                  std::uint32_t own_process_id) {
  std::vector<MeetingAppSession> out;
  for (const auto& p : processes) {
    // Our own streams must not be taken for a call; the path test below also covers other
    // processes of this application, whose ids differ.
    if (p.process_id == own_process_id) continue;
    auto lower = text::ascii_lower(p.image_path);
    if (lower.find("com.vantiro.app") != std::string::npos || lower.find("vantiro") != std::string::npos) continue;
    auto row = lookup_meeting_app(p.image_path);
    if (!row) continue;
    // Keyed by app_key rather than path: a browser process that records and another that plays
    // become one session with both flags set.
    auto it = std::find_if(out.begin(), out.end(), [&](const MeetingAppSession& s) { return s.app_key == row->app_key; });
    if (it != out.end()) {
      it->input_active = it->input_active || p.input_active;
      it->output_active = it->output_active || p.output_active;
    } else {
      out.push_back({std::string(row->app_key), std::string(row->app_name), row->browser, p.input_active, p.output_active});
    }
  }
  return out;
}

std::optional<std::vector<MeetingAppSession>> detect_meeting_apps(const AudioSessionScan& scan) {
  // An unset scan and a failed one both give none, which differs from an empty list: that means
  // the scan worked and recognised nothing.
  auto processes = scan ? scan() : std::nullopt;
  if (!processes) return std::nullopt;
  return match_meeting_apps(*processes, static_cast<std::uint32_t>(::getpid()));
}

std::optional<DetectedMeetingApp> next_meeting_call_offer(MeetingCallTracker& t, std::uint64_t now,
                                                          const std::vector<MeetingAppSession>& apps,
                                                          bool recording_active, bool dictation_active,
                                                          bool offering_enabled) {
  // Pointers into `apps`, valid for this call only. Applications that merely play sound take no
  // part in offers.
  std::vector<const MeetingAppSession*> mic;
  for (const auto& a : apps)
    if (a.input_active) mic.push_back(&a);
  auto is_mic = [&](const std::string& key) {
    return std::any_of(mic.begin(), mic.end(), [&](const MeetingAppSession* a) { return a->app_key == key; });
  };
  for (const auto* a : mic) {
    // emplace leaves an existing time alone, so the age counts from the first sighting, while
    // erasing missing_since restarts the absence period.
    t.first_seen.emplace(a->app_key, now);
    t.missing_since.erase(a->app_key);
  }
  for (auto it = t.first_seen.begin(); it != t.first_seen.end();) {
    // A copy, because the key is still needed after erase has destroyed the map node.
    const std::string key = it->first;
    if (is_mic(key)) {
      ++it;
      continue;
    }
    // The first scan without the application stores `now`; later ones get that stored time back.
    // Missing since 100000, it is kept at 159000 and forgotten at 160000, after which a new use of
    // the microphone can be offered again. A shorter gap, such as a reconnect, stays the same
    // call.
    auto missing = t.missing_since.emplace(key, now).first->second;
    if (since(now, missing) >= 60'000) {
      it = t.first_seen.erase(it);
      t.missing_since.erase(key);
      t.announced.erase(key);
    } else {
      ++it;
    }
  }
  if (recording_active) {
    // Marked as announced so that a call already under way is not offered once the recording
    // stops.
    for (const auto* a : mic) t.announced.insert(a->app_key);
    return std::nullopt;
  }
  // Returns without marking anything, while the ages above keep counting: a call that outlasts a
  // dictation can be offered on the next scan.
  if (dictation_active || !offering_enabled) return std::nullopt;
  for (const auto* a : mic) {
    if (t.announced.count(a->app_key)) continue;
    // Filters out brief microphone use. First seen at 10000 and scanned every 2 s, an application
    // is passed over at 12000 and offered at 14000. The entry exists because the loop above added
    // it.
    if (since(now, t.first_seen[a->app_key]) >= 4'000) {
      // Marking before returning limits this to one offer per presence and lets the next call
      // reach the next application. MeetingAppDetector::note_held_back loops until none is left
      // and relies on this to end.
      t.announced.insert(a->app_key);
      return DetectedMeetingApp{a->app_key, a->app_name, a->browser};
    }
  }
  return std::nullopt;
}

}  // namespace vl::audio
