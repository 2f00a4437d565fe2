/*
 * Converts the notification records between JSON and their C++ structs. Plain records bind their
 * keys to the members of a default-made struct and let the shared reader fill them; kinds and
 * time-outs go through `read_tagged`, which turns a name into an index and finds the content that
 * belongs to it. The index is cast straight to the enumeration, so the name tables and the
 * enumerations must keep the same order. Errors are returned as results, and the writers build
 * ordered objects whose key order is the order of the assignments.
 */
#include "notifications/records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <span>
#include <string_view>

#include "support/json.hpp"

namespace vl::notifications {

namespace {

// Position is meaning: "MeetingReminder" is at index 5 and so becomes the sixth `Kind`. A new kind
// needs its name at the same position here and an entry in `kCarries` in
// `NotificationType::from_json`.
constexpr std::array<std::string_view, 8> kTypeNames = {
    "RecordingStarted", "RecordingStopped", "RecordingPaused", "RecordingResumed",
    "TranscriptionComplete", "MeetingReminder", "SystemError", "Test",
};
// In the order of `NotificationTimeout::Kind`, because the index found here is cast to it.
constexpr std::array<std::string_view, 3> kTimeoutNames = {"Never", "Seconds", "Default"};
constexpr std::array<std::string_view, 4> kPriorityNames = {"Low", "Normal", "High", "Critical"};
constexpr std::array<std::string_view, 2> kActionTypeNames = {"Button", "Reply"};

}  // namespace

// The argument serves to choose the overload by its type; its value is ignored. The span refers to
// a constant table, so it stays valid for the whole run.
std::span<const std::string_view> json_variants(NotificationPriority) { return kPriorityNames; }
std::span<const std::string_view> json_variants(NotificationActionType) { return kActionTypeNames; }

namespace {

// The match is exact, case included: "Seconds" gives 1 in the time-out table, "seconds" gives
// nothing.
std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

// An externally tagged variant of which some carry content: the name as a string for one without
// content, or an object with the name as its one key (null for one without content). Answers the
// variant's index and, for one with content, the value to read it from.
struct Tagged {
  std::size_t index = 0;
  // Points into the JSON value that was read and owns nothing, so it must not be used after that
  // value is gone. Null when the variant carries no content.
  const nlohmann::json* content = nullptr;
};

// `carries` runs parallel to `names` and must be as long, since the index found in one is used in
// the other. "Never" gives index 0 without content; {"Seconds": 5} gives index 1 and a pointer to
// the 5.
Result<Tagged> read_tagged(const nlohmann::json& v, std::span<const std::string_view> names,
                           std::span<const bool> carries) {
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    const auto i = index_of(names, name);
    if (!i) return json::unknown_variant(v, name, names);
    // A bare "MeetingReminder" or "SystemError" ends here: the name is known, but there is no
    // content to read.
    if (carries[*i]) return Error("invalid type: unit variant, expected newtype variant");
    return Tagged{*i, nullptr};
  }
  if (v.is_object()) {
    // An empty object names no variant and two keys would be ambiguous; both are refused before
    // `begin` is read.
    if (v.size() != 1) return json::invalid_value(v, "map", "map with a single key");
    const auto entry = v.begin();
    const auto i = index_of(names, entry.key());
    if (!i) return json::unknown_variant(v, entry.key(), names);
    if (!carries[*i]) {
      // {"Test": null} is the same as "Test", while {"Test": 1} is an error.
      if (!entry->is_null()) return json::invalid_type(*entry, "unit");
      return Tagged{*i, nullptr};
    }
    // A null content is passed on as well; whether it is acceptable is left to the caller's
    // decoding.
    return Tagged{*i, &*entry};
  }
  return json::invalid_type(v, "string or map");
}

nlohmann::ordered_json dump_unsigned_list(const std::vector<std::uint64_t>& list) {
  // Made an array at once, so that an empty list is written as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto n : list) out.push_back(n);
  return out;
}

}  // namespace

Result<NotificationPreferences> NotificationPreferences::from_json(const nlohmann::json& value) {
  NotificationPreferences p;
  // Each field ties a key to a member of `p`, which the reader fills in place. The fields stand in
  // declaration order because the array form is matched by position; moving one would change what
  // such input means. On an error the function returns before the partly filled record can leave
  // it.
  VL_TRY(json::read_record(value, "NotificationPreferences",
                           {json::field("show_recording_started", p.show_recording_started),
                            json::field("show_recording_stopped", p.show_recording_stopped),
                            json::field("show_recording_paused", p.show_recording_paused),
                            json::field("show_recording_resumed", p.show_recording_resumed),
                            json::field("show_transcription_complete", p.show_transcription_complete),
                            json::field("show_meeting_reminders", p.show_meeting_reminders),
                            json::field("show_system_errors", p.show_system_errors),
                            json::field("meeting_reminder_minutes", p.meeting_reminder_minutes)}));
  return p;
}

nlohmann::ordered_json NotificationPreferences::to_json() const {
  // An ordered object keeps the order of insertion, so rearranging these assignments would
  // rearrange the written file.
  nlohmann::ordered_json j;
  j["show_recording_started"] = show_recording_started;
  j["show_recording_stopped"] = show_recording_stopped;
  j["show_recording_paused"] = show_recording_paused;
  j["show_recording_resumed"] = show_recording_resumed;
  j["show_transcription_complete"] = show_transcription_complete;
  j["show_meeting_reminders"] = show_meeting_reminders;
  j["show_system_errors"] = show_system_errors;
  j["meeting_reminder_minutes"] = dump_unsigned_list(meeting_reminder_minutes);
  return j;
}

Result<NotificationSettings> NotificationSettings::from_json(const nlohmann::json& value) {
  NotificationSettings s;
  // The same binding as for the preferences, which are nested here as the last field; an error
  // inside them fails the whole record.
  VL_TRY(json::read_record(value, "NotificationSettings",
                           {json::field("recording_notifications", s.recording_notifications),
                            json::field("time_based_reminders", s.time_based_reminders),
                            json::field("meeting_reminders", s.meeting_reminders),
                            json::field("respect_do_not_disturb", s.respect_do_not_disturb),
                            json::field("notification_sound", s.notification_sound),
                            json::field("system_permission_granted", s.system_permission_granted),
                            json::field("consent_given", s.consent_given),
                            json::field("manual_dnd_mode", s.manual_dnd_mode),
                            json::field("notification_preferences", s.notification_preferences)}));
  return s;
}

nlohmann::ordered_json NotificationSettings::to_json() const {
  nlohmann::ordered_json j;
  j["recording_notifications"] = recording_notifications;
  j["time_based_reminders"] = time_based_reminders;
  j["meeting_reminders"] = meeting_reminders;
  j["respect_do_not_disturb"] = respect_do_not_disturb;
  j["notification_sound"] = notification_sound;
  j["system_permission_granted"] = system_permission_granted;
  j["consent_given"] = consent_given;
  j["manual_dnd_mode"] = manual_dnd_mode;
  // Written as a nested object through its own writer, so the inner key order is decided there.
  j["notification_preferences"] = notification_preferences.to_json();
  return j;
}

std::string settings_file_text(const NotificationSettings& settings) { return json::dump_pretty(settings.to_json()); }

Result<NotificationSettings> settings_from_text(std::string_view text) {
  return json::decode_text<NotificationSettings>(text);
}

Result<NotificationType> NotificationType::from_json(const nlohmann::json& value) {
  // True at indexes 5 and 6, MeetingReminder and SystemError, the two kinds whose content is read
  // below.
  static constexpr std::array<bool, 8> kCarries = {false, false, false, false, false, true, true, false};
  auto tagged = read_tagged(value, kTypeNames, kCarries);
  if (!tagged) return tagged.error();
  NotificationType t;
  // The index came from a search of `kTypeNames`, so it is below 8 and names an existing `Kind`.
  t.kind = static_cast<Kind>(tagged->index);
  if (t.kind == Kind::MeetingReminder) {
    // `content` is not null here, because `read_tagged` refuses a kind marked in `kCarries` that
    // comes without it. {"MeetingReminder": 15} sets `minutes` to 15 and leaves `error` empty.
    auto minutes = json::decode<std::uint64_t>(*tagged->content);
    if (!minutes) return minutes.error();
    t.minutes = *minutes;
  } else if (t.kind == Kind::SystemError) {
    auto error = json::decode<std::string>(*tagged->content);
    if (!error) return error.error();
    t.error = std::move(error).value();
  }
  return t;
}

Result<NotificationTimeout> NotificationTimeout::from_json(const nlohmann::json& value) {
  // Only "Seconds", index 1, carries a number.
  static constexpr std::array<bool, 3> kCarries = {false, true, false};
  auto tagged = read_tagged(value, kTimeoutNames, kCarries);
  if (!tagged) return tagged.error();
  NotificationTimeout t;
  t.kind = static_cast<Kind>(tagged->index);
  if (t.kind == Kind::Seconds) {
    // {"Seconds": 5} gives 5 here. "Never" and "Default" skip this block and keep `seconds` at 0,
    // so readers must look at `kind` first.
    auto seconds = json::decode<std::uint64_t>(*tagged->content);
    if (!seconds) return seconds.error();
    t.seconds = *seconds;
  }
  return t;
}

Result<NotificationAction> NotificationAction::from_json(const nlohmann::json& value) {
  NotificationAction a;
  // `action_type` is read by name from the variants given by `json_variants`, "Button" or "Reply".
  VL_TRY(json::read_record(value, "NotificationAction",
                           {json::field("id", a.id), json::field("title", a.title),
                            json::field("action_type", a.action_type)}));
  return a;
}

Result<Notification> Notification::from_json(const nlohmann::json& value) {
  Notification n;
  // The kind and the time-out are read through their own `from_json`, so a bad variant in either
  // fails the whole notification. `id` and `icon` are optionals and may be missing.
  VL_TRY(json::read_record(value, "Notification",
                           {json::field("id", n.id), json::field("title", n.title), json::field("body", n.body),
                            json::field("notification_type", n.notification_type),
                            json::field("priority", n.priority), json::field("timeout", n.timeout),
                            json::field("icon", n.icon), json::field("sound", n.sound),
                            json::field("actions", n.actions)}));
  return n;
}

nlohmann::ordered_json NotificationStats::to_json() const {
  nlohmann::ordered_json j;
  // Inserted in alphabetical order, which differs from the declaration order of the struct. The
  // ordered object does not sort, so a new key has to be put in its alphabetical place by hand.
  j["consent_given"] = consent_given;
  j["manual_dnd_active"] = manual_dnd_active;
  j["meeting_reminders_enabled"] = meeting_reminders_enabled;
  j["recording_notifications_enabled"] = recording_notifications_enabled;
  j["system_dnd_active"] = system_dnd_active;
  j["system_permission_granted"] = system_permission_granted;
  return j;
}

}  // namespace vl::notifications
