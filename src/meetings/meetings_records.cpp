/*
 * Converts meeting records between their C++ types and JSON. Segments coming in pass through one
 * field reader, with a separate check on the source text for repeated keys, since a parsed object
 * no longer shows them. Records going out are built as ordered objects, so the order of the
 * assignments is the order of the keys. The meeting list has a second, faster path that appends
 * text directly; it has to stay in step, key for key, with the object writer for a list item.
 */
#include "meetings/meetings_records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "database/repositories/first_line.hpp"
#include "support/json.hpp"

namespace vl::api {
namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// The text to_rfc3339 gives, written digit by digit: the list writes one for every meeting.
void append_rfc3339(std::string& out, const database::DateTimeUtc& value) {
  using namespace std::chrono;
  // Rounds down, also for times before 1970, so the time of day is not negative: one second before
  // the epoch gives 1969-12-31 and 23:59:59.
  const sys_days day = floor<days>(value.seconds);
  const year_month_day date{day};
  const int year = static_cast<int>(date.year());
  // The digit writer below has room for a four-digit year and nine digits of fraction; values
  // outside those ranges go to the general formatter.
  if (year < 0 || year > 9999 || value.nanos > 999'999'999) {
    out += value.to_rfc3339();
    return;
  }
  const hh_mm_ss time{value.seconds - day};
  // Fills from the right and pads with zeros, so digits(7, 2) writes "07". The width must not
  // exceed the nine characters of the buffer, and higher digits that do not fit are dropped.
  auto digits = [&](unsigned number, int width) {
    char text[9];
    for (int i = width - 1; i >= 0; --i, number /= 10) text[i] = static_cast<char>('0' + number % 10);
    out.append(text, static_cast<std::size_t>(width));
  };
  digits(static_cast<unsigned>(year), 4);
  out += '-';
  digits(static_cast<unsigned>(date.month()), 2);
  out += '-';
  digits(static_cast<unsigned>(date.day()), 2);
  out += 'T';
  digits(static_cast<unsigned>(time.hours().count()), 2);
  out += ':';
  digits(static_cast<unsigned>(time.minutes().count()), 2);
  out += ':';
  digits(static_cast<unsigned>(time.seconds().count()), 2);
  if (value.nanos != 0) {
    out += '.';
    // Takes the shortest of three, six or nine digits that loses nothing: 120'000'000 gives
    // ".120", 1'500'000 gives ".001500" and 1'500 gives ".000001500". A whole second has no
    // fraction at all.
    if (value.nanos % 1'000'000 == 0)
      digits(value.nanos / 1'000'000, 3);
    else if (value.nanos % 1'000 == 0)
      digits(value.nanos / 1'000, 6);
    else
      digits(value.nanos, 9);
  }
  out += "+00:00";
}

nlohmann::ordered_json segments(const std::vector<TranscriptSegment>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& segment : list) out.push_back(database::to_json(segment));
  return out;
}

nlohmann::ordered_json names(const std::vector<std::string>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& name : list) out.push_back(name);
  return out;
}

}  // namespace

// The order of the fields matters as well as their names, because a segment may also come as an
// array read by position. A new field must be added to kSegmentKeys too, or its repeats go
// unnoticed by the two scans below.
Result<TranscriptSegment> read_transcript_segment(const nlohmann::json& value) {
  TranscriptSegment segment;
  VL_TRY(json::read_record(value, "TranscriptSegment",
                           {json::field("id", segment.id), json::field("text", segment.text),
                            json::field("timestamp", segment.timestamp),
                            json::field("audio_start_time", segment.audio_start_time),
                            json::field("audio_end_time", segment.audio_end_time),
                            json::field("duration", segment.duration), json::field("speaker", segment.speaker),
                            json::field("word_timings", segment.word_timings)}));
  return segment;
}

Result<std::vector<TranscriptSegment>> read_transcript_segments(std::span<const nlohmann::json> values) {
  std::vector<TranscriptSegment> out;
  out.reserve(values.size());
  for (const auto& value : values) {
    auto segment = read_transcript_segment(value);
    // Segments already read are dropped with `out`, so a caller gets the whole list or an error.
    if (!segment) return segment.error();
    out.push_back(std::move(segment).value());
  }
  return out;
}

namespace {

// The keys a repeat is looked for; a repeat of a key not named here is passed over by both scans.
constexpr std::string_view kSegmentKeys[] = {"id", "text", "timestamp", "audio_start_time", "audio_end_time",
                                             "duration", "speaker", "word_timings"};

// Follows the text's nesting: depth 1 is the root object, 2 the list under `list_key`, 3 a
// segment of it; the keys of the segment at hand are kept until it ends.
class RepeatedKeyScan : public nlohmann::json::json_sax_t {
 public:
  explicit RepeatedKeyScan(std::string_view list_key) : list_key_(list_key) {}
  // Set at the first repeat found; it stays empty when there is none before the text ends or stops
  // being readable.
  std::optional<std::string> repeated;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // The level is pushed first because in_segment judges the object just opened. Keys are then
    // cleared so that two segments may each have an "id" without counting as a repeat.
    open(true);
    if (in_segment()) seen_.clear();
    return true;
  }
  bool key(string_t& name) override {
    // Set anew at each key of the root object, so it is true only while the value of `list_key` is
    // being read; an array under another root key is not taken for the list.
    if (depth_.size() == 1) list_next_ = name == list_key_;
    if (!in_segment()) return true;
    if (std::find(std::begin(kSegmentKeys), std::end(kSegmentKeys), name) == std::end(kSegmentKeys)) return true;
    if (std::find(seen_.begin(), seen_.end(), name) != seen_.end()) {
      repeated = name;
      return false;  // found: the rest need not be read
    }
    seen_.push_back(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open(false);
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Level {
    bool object;
    bool list;  // the array under list_key
  };
  // Depth must be exactly three: an object nested inside a segment sits at depth four, so its keys
  // are neither checked nor added to those of the segment.
  bool in_segment() const { return depth_.size() == 3 && depth_.back().object && depth_[1].list; }
  void open(bool object) {
    // Judged before the push, while the root is still the innermost level; an array deeper down,
    // or a root that is itself an array, does not qualify.
    const bool list = !object && depth_.size() == 1 && depth_[0].object && list_next_;
    depth_.push_back({object, list});
  }
  bool close() {
    if (!depth_.empty()) depth_.pop_back();
    return true;
  }
  bool value() { return true; }

  std::string_view list_key_;
  std::vector<Level> depth_;
  std::vector<std::string> seen_;
  bool list_next_ = false;
};

}  // namespace

std::optional<std::string> repeated_segment_key(std::string_view text, std::string_view list_key) {
  RepeatedKeyScan scan(list_key);
  (void)nlohmann::json::sax_parse(text.begin(), text.end(), &scan, nlohmann::json::input_format_t::json, false);
  // The parser's own result is not used, since it is false both for a repeat and for malformed
  // text; only `repeated` tells them apart. Malformed text therefore gives nothing here and has to
  // be reported by whoever parses it.
  return scan.repeated;
}

// Works on the document's member lists, which still hold both copies of a repeated key, where
// looking into the parsed object would find one. A root that is not an object, or a `list_key`
// that is absent or not an array, gives nothing.
std::optional<std::string> repeated_segment_key(const json::Document& doc, std::string_view list_key) {
  const auto& kKeys = kSegmentKeys;
  const auto& root = doc.root();
  if (!root.is_object()) return std::nullopt;
  const auto list = root.find(list_key);
  if (list == root.end() || !list->is_array()) return std::nullopt;
  for (const auto& segment : *list) {
    const auto* members = doc.members(segment);
    // A segment without a member list has no keys to repeat and is passed over; its shape is
    // judged by read_transcript_segment.
    if (!members) continue;
    std::vector<std::string_view> seen;
    for (const auto& member : *members) {
      if (std::find(std::begin(kKeys), std::end(kKeys), member.key) == std::end(kKeys)) continue;
      if (std::find(seen.begin(), seen.end(), member.key) != seen.end()) return std::string(member.key);
      seen.push_back(member.key);
    }
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json(const MeetingDetails& details) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = details.id;
  out["title"] = details.title;
  out["created_at"] = details.created_at;
  out["updated_at"] = details.updated_at;
  out["participants"] = names(details.participants);
  out["transcripts"] = segments(details.transcripts);
  return out;
}

nlohmann::ordered_json to_json(const MeetingMetadata& metadata) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = metadata.id;
  out["title"] = metadata.title;
  out["created_at"] = metadata.created_at;
  out["updated_at"] = metadata.updated_at;
  // Left out rather than written as null, unlike the optional values of a list item; started_at
  // below follows the same rule.
  if (metadata.folder_path) out["folder_path"] = *metadata.folder_path;
  out["participants"] = names(metadata.participants);
  if (metadata.started_at) out["started_at"] = *metadata.started_at;
  return out;
}

nlohmann::ordered_json to_json(const TranscriptPage& page) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["transcripts"] = segments(page.transcripts);
  out["total_count"] = page.total_count;
  out["has_more"] = page.has_more;
  return out;
}

nlohmann::ordered_json to_json(const MeetingListItem& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = item.id;
  out["title"] = item.title;
  out["created_at"] = item.created_at.to_rfc3339();
  // JSON has no form for NaN or infinity, so such a value is written as null, just like an absent
  // one.
  if (item.duration_seconds && std::isfinite(*item.duration_seconds))
    out["duration_seconds"] = *item.duration_seconds;
  else
    out["duration_seconds"] = nullptr;
  out["speaker_count"] = item.speaker_count;
  out["has_summary"] = item.has_summary;
  out["calendar_event_key"] = optional_text(item.calendar_event_key);
  out["meeting_link"] = optional_text(item.meeting_link);
  out["has_transcript"] = item.has_transcript;
  // A kept line is used as it stands, even when it is absent; otherwise the line is worked out
  // from the summary and the first segment. list_json makes the same choice, and the two must
  // agree.
  const database::ListLine line = item.line_kept ? database::ListLine{item.first_line, item.first_line_from}
                                                : database::list_line(item.summary_markdown, item.first_transcript);
  out["first_line"] = optional_text(line.text);
  out["first_line_from"] = optional_text(line.from);
  out["started_at"] = optional_text(item.started_at);
  if (item.audio_seconds && std::isfinite(*item.audio_seconds))
    out["audio_seconds"] = *item.audio_seconds;
  else
    out["audio_seconds"] = nullptr;
  return out;
}

// Writes the keys as ready-made text, in the order to_json(MeetingListItem) assigns them. A key
// added, moved or renamed in one must be changed in the other, or the same meeting gets two forms.
void append_list_entry(std::string& out, const database::MeetingListView& item) {
  auto text = [&](std::string_view key, const std::optional<std::string_view>& value) {
    // The key arrives complete with its leading comma, quotes and colon; only the value goes
    // through JSON escaping.
    out += key;
    if (value)
      json::append_string(out, *value);
    else
      out += "null";
  };
  out += "{\"id\":";
  json::append_string(out, item.id);
  out += ",\"title\":";
  json::append_string(out, item.title);
  out += ",\"created_at\":\"";
  // A creation time already held as text saves formatting it. Either form goes between the quotes
  // without escaping, so it may hold no character that JSON would escape.
  if (!item.created_at_text.empty())
    out += item.created_at_text;
  else
    append_rfc3339(out, item.created_at);
  out += '"';
  out += ",\"duration_seconds\":";
  if (item.duration_seconds && std::isfinite(*item.duration_seconds))
    out += json::format_double(*item.duration_seconds);
  else
    out += "null";
  out += ",\"speaker_count\":";
  out += std::to_string(item.speaker_count);
  out += item.has_summary ? ",\"has_summary\":true" : ",\"has_summary\":false";
  text(",\"calendar_event_key\":", item.calendar_event_key);
  text(",\"meeting_link\":", item.meeting_link);
  out += item.has_transcript ? ",\"has_transcript\":true" : ",\"has_transcript\":false";
  text(",\"first_line\":", item.first_line);
  text(",\"first_line_from\":", item.first_line_from);
  text(",\"started_at\":", item.started_at);
  out += ",\"audio_seconds\":";
  if (item.audio_seconds && std::isfinite(*item.audio_seconds))
    out += json::format_double(*item.audio_seconds);
  else
    out += "null";
  out += '}';
}

nlohmann::ordered_json list_json(const std::vector<MeetingListItem>& items) {
  std::string out;
  // Room for about 360 bytes an entry plus the two brackets, to avoid repeated growth; a longer
  // list still fits by growing.
  out.reserve(items.size() * 360 + 2);
  out += '[';
  for (const auto& item : items) {
    // The text already holds the opening bracket, so a size above one means an entry precedes this
    // one. An empty list comes out as "[]".
    if (out.size() > 1) out += ',';
    // Held in a local until the entry is appended, because the view's first line and its source
    // are filled from it.
    const database::ListLine line = item.line_kept ? database::ListLine{item.first_line, item.first_line_from}
                                                  : database::list_line(item.summary_markdown, item.first_transcript);
    database::MeetingListView view;
    view.id = item.id;
    view.title = item.title;
    view.created_at = item.created_at;
    view.duration_seconds = item.duration_seconds;
    view.speaker_count = item.speaker_count;
    view.has_summary = item.has_summary;
    view.calendar_event_key = item.calendar_event_key;
    view.meeting_link = item.meeting_link;
    view.has_transcript = item.has_transcript;
    view.first_line = line.text;
    view.first_line_from = line.from;
    view.started_at = item.started_at;
    view.audio_seconds = item.audio_seconds;
    append_list_entry(out, view);
  }
  out += ']';
  return json::written_json(std::move(out));
}

nlohmann::ordered_json to_json(const TranscriptSearchHit& hit) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = hit.id;
  out["title"] = hit.title;
  // This key is in camel case, unlike its neighbours; the spelling is part of the form the
  // interface reads.
  out["matchContext"] = hit.match_context;
  out["timestamp"] = hit.timestamp;
  return out;
}

nlohmann::ordered_json to_json(const MeetingNotesRow& notes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["meeting_id"] = notes.meeting_id;
  // Both note forms are written even when absent, as null, so a reader can count on the keys being
  // there.
  out["notes_markdown"] = optional_text(notes.notes_markdown);
  out["notes_json"] = optional_text(notes.notes_json);
  out["created_at"] = notes.created_at;
  out["updated_at"] = notes.updated_at;
  return out;
}

}  // namespace vl::api
