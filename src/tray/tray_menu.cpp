/*
 * Builds the tray menu as a flat list of entries from values computed beforehand, writes the notes
 * payload as JSON and reads the unread counts from it. Nothing here keeps state or calls a
 * service, so equal inputs give equal menus. The ids on clickable entries come back to the click
 * handler, which compares them with the same constants.
 */
#include "tray/tray_menu.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace vl::tray {
namespace {

using shell::MenuEntry;

MenuEntry enabled(std::string_view id, std::string_view label) {
  return {MenuEntry::Kind::item, std::string(id), std::string(label), true};
}
// The empty id equals none of the item constants, so a click reported for such a line would start
// no action.
MenuEntry disabled(std::string_view label) { return {MenuEntry::Kind::item, {}, std::string(label), false}; }
MenuEntry separator() { return {MenuEntry::Kind::separator, {}, {}, false}; }

// A missing value becomes null instead of a left-out key, so the receiver finds the same six keys
// whatever the meeting lacks.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view tray_recording_state_fmt(TrayRecordingState state) {
  switch (state) {
    case TrayRecordingState::stopped: return "Stopped";
    case TrayRecordingState::starting: return "Starting";
    case TrayRecordingState::recording: return "Recording";
    case TrayRecordingState::pausing: return "Pausing";
    case TrayRecordingState::paused: return "Paused";
    case TrayRecordingState::resuming: return "Resuming";
    case TrayRecordingState::stopping: return "Stopping";
  }
  return "Stopped";
}

nlohmann::ordered_json to_json(const TrayStartNotesPayload& p) {
  nlohmann::ordered_json out;
  out["title"] = p.title;
  out["eventKey"] = optional_text(p.event_key);
  out["appointmentId"] = optional_text(p.appointment_id);
  out["startTime"] = optional_text(p.start_time);
  out["endTime"] = optional_text(p.end_time);
  out["attendeeNames"] = p.attendee_names;
  return out;
}

UnreadCounts unread_counts_of(const nlohmann::json& badges) {
  // A payload that is no object, a missing key, "3" and 3.5 all count as 0. The checks come before
  // get, which would throw on a string.
  auto count = [&](const char* key) -> std::uint32_t {
    if (!badges.is_object() || !badges.contains(key) || !badges[key].is_number_integer()) return 0;
    const auto value = badges[key].get<std::int64_t>();
    if (value < 0) return 0;
    // Clamped rather than cut to 32 bits: 5000000000 gives 4294967295, where a plain cast would
    // give 705032704.
    return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
  };
  return {count("inbox"), count("chat")};
}

shell::MenuModel build_tray_menu(TrayRecordingState state, bool can_record, const NextMeetingMenu& meetings) {
  shell::MenuModel menu;
  if (meetings.next) {
    menu.push_back(disabled(meetings.next->label));
    if (meetings.next->joinable) menu.push_back(enabled(item::join_meeting, "Join and take notes"));
  }
  for (const std::string& label : meetings.later_labels) menu.push_back(disabled(label));
  // Later meetings can appear without a next one, so both are tested; with neither, the menu would
  // otherwise open with a separator.
  if (meetings.next || !meetings.later_labels.empty()) menu.push_back(separator());

  // Readiness wins over the state: while it is false, the state is not looked at and no recording
  // action is offered.
  if (!can_record) {
    menu.push_back(disabled("\u23F3 Downloading transcription model..."));
  } else {
    // Shared by the four states in which a recording exists and can be ended, including the two
    // pause transitions; starting and stopping leave it out.
    const MenuEntry stop = enabled(item::stop_recording, "\u23F9 Stop Recording");
    switch (state) {
      case TrayRecordingState::stopped: menu.push_back(enabled(item::toggle_recording, "Start Recording")); break;
      case TrayRecordingState::starting: menu.push_back(disabled("\U0001F504 Starting Recording...")); break;
      case TrayRecordingState::recording:
        menu.push_back(enabled(item::pause_recording, "\u23F8 Pause Recording"));
        menu.push_back(stop);
        break;
      case TrayRecordingState::pausing:
        menu.push_back(disabled("\u23F8 Pausing..."));
        menu.push_back(stop);
        break;
      case TrayRecordingState::paused:
        menu.push_back(enabled(item::resume_recording, "\u25B6 Resume Recording"));
        menu.push_back(stop);
        break;
      case TrayRecordingState::resuming:
        menu.push_back(disabled("\u25B6 Resuming..."));
        menu.push_back(stop);
        break;
      case TrayRecordingState::stopping: menu.push_back(disabled("\u23F9 Stopping...")); break;
    }
  }
  menu.push_back(separator());
  menu.push_back(enabled(item::dictate, "Dictate (toggle)"));
  menu.push_back(enabled(item::paste_last_dictation, "Paste Last Dictation"));
  menu.push_back(enabled(item::open_window, "Open Main Window"));
  menu.push_back(enabled(item::settings, "Settings"));
  menu.push_back(enabled(item::check_updates, "Check for Updates"));
  menu.push_back(separator());
  menu.push_back(enabled(item::quit, "Quit"));
  return menu;
}

}  // namespace vl::tray
