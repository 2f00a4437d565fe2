#pragma once
// The tray menu as plain data: the recording state the tray shows, the meeting lines, and the one
// function that turns them into a complete menu. Every change of the menu builds a new one; the
// toolkit renders it (shell::TrayIcon). Pure and safe from any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/tray_icon.hpp"

namespace vl::tray {

// Stopped, Recording and Paused follow the recorder; the others are the tray's own while a change
// it asked for is under way.
enum class TrayRecordingState : std::uint8_t { stopped, starting, recording, pausing, paused, resuming, stopping };

// "Stopped", "Starting", ... (log lines only).
std::string_view tray_recording_state_fmt(TrayRecordingState state);

// What the main window receives when the user takes notes in a meeting.
struct TrayStartNotesPayload {
  std::string title;
  std::optional<std::string> event_key;
  std::optional<std::string> appointment_id;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::vector<std::string> attendee_names;

  bool operator==(const TrayStartNotesPayload&) const = default;
};

// {"title", "eventKey", "appointmentId", "startTime", "endTime", "attendeeNames"}, in this order.
nlohmann::ordered_json to_json(const TrayStartNotesPayload& payload);

struct NextMeetingEntry {
  std::string label;
  TrayStartNotesPayload payload;
  std::optional<std::string> meeting_link;  // https only
  bool joinable = false;

  bool operator==(const NextMeetingEntry&) const = default;
};

struct NextMeetingMenu {
  std::optional<NextMeetingEntry> next;
  std::vector<std::string> later_labels;  // at most two

  bool operator==(const NextMeetingMenu&) const = default;
};

// Unread items of the embedded inbox and team chat, from the module badges (the launcher entry's
// count).
struct UnreadCounts {
  std::uint32_t inbox = 0;
  std::uint32_t chat = 0;
  bool operator==(const UnreadCounts&) const = default;
};

// The counts of a "vantiro-module-badges" payload; 0 for what it lacks.
UnreadCounts unread_counts_of(const nlohmann::json& badges);

// The item ids the menu handler dispatches on.
namespace item {
inline constexpr std::string_view join_meeting = "join_meeting";
inline constexpr std::string_view toggle_recording = "toggle_recording";
inline constexpr std::string_view pause_recording = "pause_recording";
inline constexpr std::string_view resume_recording = "resume_recording";
inline constexpr std::string_view stop_recording = "stop_recording";
inline constexpr std::string_view dictate = "dictate";
inline constexpr std::string_view paste_last_dictation = "paste_last_dictation";
inline constexpr std::string_view open_window = "open_window";
inline constexpr std::string_view settings = "settings";
inline constexpr std::string_view check_updates = "check_updates";
inline constexpr std::string_view quit = "quit";
}  // namespace item

// The whole menu: meeting lines, the recording section (a disabled download line instead when no
// transcription model is ready), the five fixed items and "Quit".
shell::MenuModel build_tray_menu(TrayRecordingState state, bool can_record, const NextMeetingMenu& meetings);

}  // namespace vl::tray
