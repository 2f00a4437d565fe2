// Several writers on one database file at once, as several pages or a page and a background job
// write: saves, renames, deletes, summary runs, edited summaries and imports for a bounded time.
// No call may fail ("database is locked"), and every row must be where its writer left it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/manager.hpp"
#include "database/repositories/imported_meeting.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/summary.hpp"
#include "database/repositories/transcript.hpp"
#include "support/stall_guard.hpp"
#include "support/test_env.hpp"

namespace vl::database {
namespace {

using namespace std::chrono_literals;

// Long enough for thousands of overlapping transactions; the program's own run is longer.
constexpr auto kWriteFor = 5s;
constexpr int kOverlappingCalls = 500;  // fewer, and the writers hardly overlapped

std::string text_of(const Pool& pool, const std::string& sql) {
  auto connection = pool.acquire();
  auto select = (*connection)->prepare(sql);
  if (!select || !*select->step()) return "error";
  auto value = select->row().get<std::string>("v");
  return value ? *value : "null";
}

std::vector<TranscriptSegment> segments(const std::string& prefix, int count) {
  std::vector<TranscriptSegment> out;
  for (int i = 0; i < count; ++i)
    out.push_back({prefix + "-" + std::to_string(i), "line " + std::to_string(i), "00:00:0" + std::to_string(i),
                   double(i), double(i) + 1, 1.0, std::nullopt, std::nullopt});
  return out;
}

// What a writer left: each kept meeting with its title and summary result, and the failures.
struct Ledger {
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, std::string>> kept;  // id -> (title, result or "")
  std::vector<std::string> failures;
  std::atomic<int> calls{0};

  template <typename R>
  bool ok(const R& result, const char* what) {
    ++calls;
    if (result) return true;
    std::lock_guard lock(mutex);
    failures.push_back(std::string(what) + ": " + result.error_text());
    return false;
  }
  void keep(const std::string& id, std::string title, std::string result) {
    std::lock_guard lock(mutex);
    kept[id] = {std::move(title), std::move(result)};
  }
};

TEST(ConcurrentWriters, no_call_fails_and_every_row_is_accounted_for) {
  test::TempDir dir;
  auto manager = DatabaseManager::create(dir / "meeting_minutes.sqlite", dir / "meeting_minutes.db");
  ASSERT_TRUE(manager.ok()) << manager.error_text();
  const Pool& pool = manager->pool();
  Ledger ledger;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + kWriteFor;
  // A slower build writes on past kWriteFor until the calls overlap enough, up to its stall bound.
  const auto cap = start + kWriteFor * test::kStallFactor;
  auto running = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now < until || (ledger.calls.load() <= kOverlappingCalls && now < cap);
  };

  // Save, rename, store an edited summary, delete every other one.
  auto saver = [&](int who) {
    for (int n = 0; running(); ++n) {
      auto id = create_meeting_with_transcripts(pool, "Saved", segments("s", 3), std::nullopt);
      if (!ledger.ok(id, "save")) continue;
      const std::string title = "Renamed " + std::to_string(who) + "/" + std::to_string(n);
      auto renamed = update_meeting_title(pool, *id, title);
      if (!ledger.ok(renamed, "rename")) continue;
      const std::string result = R"({"markdown":")" + title + R"("})";
      if (!ledger.ok(save_edited_summary(pool, *id, result), "summary edit")) continue;
      if (n % 2 == 1) {
        ledger.ok(delete_meeting(pool, *id), "delete");
        continue;
      }
      ledger.keep(*id, title, result);
    }
  };
  // A summary run from start to completion, its title given with the completion; every third
  // is cancelled first, which keeps the meeting's own title.
  auto summariser = [&] {
    for (int n = 0; running(); ++n) {
      // Named by the recorder: the summary's title replaces it.
      auto id = create_meeting_with_transcripts(pool, "Meeting, Jan 5 at 9:00", segments("m", 2), std::nullopt);
      if (!ledger.ok(id, "save")) continue;
      if (!ledger.ok(create_or_reset_summary_process(pool, *id), "summary start")) continue;
      if (!ledger.ok(save_transcript_chunks(pool, *id, "line 0 line 1", "openai", "gpt", 4000, 200), "chunks")) continue;
      const bool cancel = n % 3 == 0;
      if (cancel && !ledger.ok(mark_summary_cancelled(pool, *id), "summary cancel")) continue;
      const std::string title = "Summary title " + std::to_string(n);
      auto done = mark_summary_completed(pool, *id, R"({"markdown":"s"})", 1, 0.1, title);
      if (!ledger.ok(done, "summary store")) continue;
      ledger.keep(*id, cancel ? "Meeting, Jan 5 at 9:00" : title, cancel ? "" : R"({"markdown":"s"})");
    }
  };
  auto importer = [&] {
    for (int n = 0; running(); ++n) {
      const std::string id = "meeting-import-" + std::to_string(n);
      auto stored = insert_imported_meeting(pool, id, "Imported", "2026-01-01T00:00:00Z", "/imports/" + std::to_string(n),
                                            segments("import-" + std::to_string(n), 4));
      if (!ledger.ok(stored, "import")) continue;
      if (n % 3 == 2) {
        ledger.ok(delete_meeting(pool, id), "delete import");
        continue;
      }
      ledger.keep(id, "Imported", "");
    }
  };
  {
    std::vector<std::jthread> writers;
    writers.emplace_back(saver, 1);
    writers.emplace_back(saver, 2);
    writers.emplace_back(saver, 3);
    writers.emplace_back(summariser);
    writers.emplace_back(importer);
  }

  EXPECT_TRUE(ledger.failures.empty()) << ledger.failures.size() << " of " << ledger.calls.load()
                                       << " calls failed, the first: " << ledger.failures.front();
  EXPECT_GT(ledger.calls.load(), kOverlappingCalls) << "the writers hardly overlapped";
  EXPECT_EQ(text_of(pool, "SELECT CAST(count(*) AS TEXT) AS v FROM meetings"), std::to_string(ledger.kept.size()));
  for (const auto& [id, expected] : ledger.kept) {
    auto meeting = get_meeting_by_id(pool, id);
    ASSERT_TRUE(meeting && *meeting) << id;
    EXPECT_EQ((*meeting)->title, expected.first) << id;
    auto process = get_summary_process(pool, id);
    ASSERT_TRUE(process) << process.error_text();
    const std::string result = *process && (*process)->result ? *(*process)->result : "";
    EXPECT_EQ(result, expected.second) << id;
  }
  // Nothing of a deleted meeting stays, nothing kept lost a line.
  EXPECT_EQ(text_of(pool, "SELECT CAST(count(*) AS TEXT) AS v FROM transcripts t WHERE NOT EXISTS "
                          "(SELECT 1 FROM meetings m WHERE m.id = t.meeting_id)"),
            "0");
  EXPECT_EQ(text_of(pool, "SELECT CAST(count(*) AS TEXT) AS v FROM meetings m WHERE (SELECT count(*) FROM transcripts t "
                          "WHERE t.meeting_id = m.id) NOT IN (2, 3, 4)"),
            "0");
  EXPECT_EQ(text_of(pool, "SELECT CAST(count(*) AS TEXT) AS v FROM summary_processes p WHERE NOT EXISTS "
                          "(SELECT 1 FROM meetings m WHERE m.id = p.meeting_id)"),
            "0");
  EXPECT_EQ(text_of(pool, "SELECT integrity_check AS v FROM pragma_integrity_check"), "ok");
  manager->cleanup();
}

}  // namespace
}  // namespace vl::database
