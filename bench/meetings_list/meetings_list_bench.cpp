// api_get_meetings over 10,001 meetings of 20 segments each (one in three with a finished
// summary, whose first line the list shows), beside plain SELECTs of the same rows, in the same
// order: of the meetings' own five columns, and of every column the answer is made of. The
// median of single calls and the ratios come from one run; also the older way in two steps (the
// rows read into a list of entries, then its JSON text), and the list computed from the segments
// (every row marked stale) as it was before the figures were kept.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library_fill.hpp"
#include "app/handlers/meetings_commands.hpp"
#include "database/repositories/meeting_search.hpp"
#include "database/state.hpp"
#include "meetings/meetings_records.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/test_env.hpp"

namespace {

constexpr int kMeetings = 10001;
constexpr int kSegments = 20;
constexpr int kRuns = 15;


double elapsed_ms(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The median of each, taking turns call by call so that a change of the machine's load falls on
// all of them alike.
std::vector<double> median_ms(const std::vector<std::function<void()>>& runs) {
  std::vector<std::vector<double>> times(runs.size());
  for (const auto& run : runs) run();  // warm the cache
  for (int i = 0; i < kRuns; ++i)
    for (std::size_t r = 0; r < runs.size(); ++r) times[r].push_back(elapsed_ms(runs[r]));
  std::vector<double> out;
  for (auto& t : times) out.push_back(median(std::move(t)));
  return out;
}

void check(const vl::Status& status, const char* what) {
  if (status) return;
  std::fprintf(stderr, "%s: %s\n", what, status.error_text().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  vl::log::set_filter("error");
  vl::test::TempDir dir;
  auto manager = vl::database::DatabaseManager::create(dir.path() / "meeting_minutes.sqlite", dir.path() / "none.db");
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error_text().c_str());
    return 1;
  }
  const vl::database::Pool& pool = manager->pool();
  {
    auto connection = pool.acquire();
    check(connection ? (*connection)->execute_script(vl::bench::library_fill_sql(10001)) : vl::Status(connection.error()), "fill");
    check(vl::database::refresh_meeting_list_entries(**connection), "refresh");
  }
  vl::shell::App app;
  app.manage(std::make_shared<vl::database::AppState>(vl::database::AppState{*manager}));

  std::size_t answer_bytes = 0;
  auto command = [&] {
    vl::CommandContext context(app, "api_get_meetings", nlohmann::json::object(), "main");
    auto result = vl::api::api_get_meetings(context);
    check(result ? vl::ok() : vl::Status(result.error()), "api_get_meetings");
    answer_bytes = vl::json::dump_compact(*result).size();
  };
  auto plain = [&] {
    auto connection = pool.acquire();
    auto select = (*connection)->prepare(
        "SELECT id, title, created_at, calendar_event_key, meeting_link FROM meetings ORDER BY created_at DESC");
    struct Plain {
      std::string id, title, created_at;
      std::optional<std::string> calendar_event_key, meeting_link;
    };
    auto rows = select->fetch_all<Plain>([](const vl::database::Row& row) -> vl::Result<Plain> {
      Plain out;
      VL_TRY(vl::database::read_into(row, "id", out.id));
      VL_TRY(vl::database::read_into(row, "title", out.title));
      VL_TRY(vl::database::read_into(row, "created_at", out.created_at));
      VL_TRY(vl::database::read_into(row, "calendar_event_key", out.calendar_event_key));
      VL_TRY(vl::database::read_into(row, "meeting_link", out.meeting_link));
      return out;
    });
    check(rows ? vl::ok() : vl::Status(rows.error()), "plain select");
  };
  // Every stored value the answer holds, read the same way into plain fields.
  auto plain_all = [&] {
    auto connection = pool.acquire();
    auto select = (*connection)->prepare(
        "SELECT id, title, created_at, list_duration_seconds, list_speaker_count, list_has_summary, calendar_event_key, "
        "meeting_link, list_has_transcript, list_first_line, list_first_line_from, recording_started_at, audio_seconds "
        "FROM meetings ORDER BY created_at DESC");
    struct Plain {
      std::string id, title, created_at;
      std::optional<double> duration;
      std::int64_t speakers = 0;
      bool summary = false, transcript = false;
      std::optional<std::string> calendar_event_key, meeting_link, line, from, started;
      std::optional<double> audio;
    };
    auto rows = select->fetch_all<Plain>([](const vl::database::Row& row) -> vl::Result<Plain> {
      using vl::database::read_into;
      Plain out;
      VL_TRY(read_into(row, "id", out.id));
      VL_TRY(read_into(row, "title", out.title));
      VL_TRY(read_into(row, "created_at", out.created_at));
      VL_TRY(read_into(row, "list_duration_seconds", out.duration));
      VL_TRY(read_into(row, "list_speaker_count", out.speakers));
      VL_TRY(read_into(row, "list_has_summary", out.summary));
      VL_TRY(read_into(row, "calendar_event_key", out.calendar_event_key));
      VL_TRY(read_into(row, "meeting_link", out.meeting_link));
      VL_TRY(read_into(row, "list_has_transcript", out.transcript));
      VL_TRY(read_into(row, "list_first_line", out.line));
      VL_TRY(read_into(row, "list_first_line_from", out.from));
      VL_TRY(read_into(row, "recording_started_at", out.started));
      VL_TRY(read_into(row, "audio_seconds", out.audio));
      return out;
    });
    check(rows ? vl::ok() : vl::Status(rows.error()), "plain select of every column");
  };
  std::vector<vl::database::MeetingListItem> items;
  auto statement = [&] {
    auto listed = vl::database::list_meetings(pool);
    check(listed ? vl::ok() : vl::Status(listed.error()), "list_meetings");
    items = std::move(listed).value();
  };

  // "--only-command N": the command alone N times, for a profiler.
  if (argc == 3 && std::string_view(argv[1]) == "--only-command") {
    for (int i = std::atoi(argv[2]); i > 0; --i) command();
    return 0;
  }
  statement();
  const auto figures = median_ms({plain, plain_all, command, statement, [&] {
                                    answer_bytes = vl::json::dump_compact(vl::api::list_json(items)).size();
                                  }});
  const double plain_ms = figures[0], plain_all_ms = figures[1], command_ms = figures[2], statement_ms = figures[3],
               json_ms = figures[4];
  {
    auto connection = pool.acquire();
    check((*connection)->execute_script("UPDATE meetings SET list_stale = 1"), "mark");
  }
  const double computed_ms = median_ms({command})[0];

  std::printf("api_get_meetings over %d meetings of %d segments, median of %d calls in turn (answer %.1f MB)\n", kMeetings,
              kSegments, kRuns, static_cast<double>(answer_bytes) / 1e6);
  std::printf("  %-52s %8.1f ms\n", "plain SELECT of the meetings' own five columns", plain_ms);
  std::printf("  %-52s %8.1f ms\n", "plain SELECT of every column the answer holds", plain_all_ms);
  std::printf("  %-52s %8.1f ms\n", "api_get_meetings, answer as JSON text", command_ms);
  std::printf("  %-52s %8.1f ms\n", "rows read into a list of entries (list_meetings)", statement_ms);
  std::printf("  %-52s %8.1f ms\n", "  and that list's JSON text (list_json)", json_ms);
  std::printf("  %-52s %8.1f ms\n", "computed from the segments (every row stale)", computed_ms);
  std::printf("ours / plain SELECT of the five columns: %.2f\n", command_ms / plain_ms);
  std::printf("ours / plain SELECT of every column the answer holds: %.2f\n", command_ms / plain_all_ms);
  return 0;
}
