/*
 * Kills a writer process in the middle of its work and checks that the database it leaves holds
 * each meeting it reported, whole. The child prints an id only after the commit, so an id read
 * from its output is a promise the reopened database must keep. The rounds share one folder, so
 * each must delete its meetings and clean up its manager before the next child starts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "database/manager.hpp"
#include "database/repositories/transcript.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace vl::database {
namespace {

using namespace std::chrono_literals;

// The query must name its column n. A failed query gives "error", which can never equal an
// expected count.
std::string count_of(const Pool& pool, const std::string& sql) {
  auto connection = pool.acquire();
  auto select = (*connection)->prepare(sql);
  if (!select || !*select->step()) return "error";
  return std::to_string(*select->row().get<std::int64_t>("n"));
}

TEST(KillDuringWrites, KeepsEveryCommittedRowAfterSigkill) {
  test::TempDir dir;
  for (int round = 0; round < 3; ++round) {
    auto child = process::Child::spawn(process::Command{.program = VL_DB_KILL_WRITER, .args = {dir.path().string()}});
    ASSERT_TRUE(child.ok()) << child.error_text();
    std::set<std::string> committed;
    // Kill at a different point each round while writes keep going.
    const std::size_t kill_after = 80 + 70 * static_cast<std::size_t>(round);
    while (committed.size() < kill_after) {
      // Rounds 0, 1 and 2 wait for 80, 150 and 220 distinct ids.
      auto line = (*child)->read_line(20s);
      ASSERT_TRUE(line.ok()) << line.error_text();
      committed.insert(*line);
    }
    (*child)->kill();
    // Ids printed before death were committed too.
    for (;;) {
      auto line = (*child)->read_line(5s);
      if (!line) break;
      // An empty line is no id; kept, it would later look like a meeting that lost its rows.
      if (!line->empty()) committed.insert(*line);
    }
    auto status = (*child)->wait(10s);
    ASSERT_TRUE(status.has_value());
    // Signal 9 shows that the child was still running when killed and had not left early with an
    // error code.
    EXPECT_EQ(status->signal, 9);

    auto manager = DatabaseManager::create(dir / "meeting_minutes.sqlite", dir / "meeting_minutes.db");
    ASSERT_TRUE(manager.ok()) << manager.error_text();
    const Pool& pool = manager->pool();
    for (const auto& id : committed) {
      auto rows = get_transcripts_by_meeting(pool, id);
      ASSERT_TRUE(rows.ok()) << rows.error_text();
      ASSERT_EQ(rows->size(), 20u) << "meeting " << id << " lost rows in round " << round;
    }
    // No half-written meeting either: every meeting has all its segments.
    EXPECT_EQ(count_of(pool, "SELECT count(*) AS n FROM meetings m WHERE (SELECT count(*) FROM transcripts t "
                             "WHERE t.meeting_id = m.id) <> 20"),
              "0");
    {
      auto connection = pool.acquire();
      auto check = (*connection)->prepare("PRAGMA integrity_check");
      ASSERT_TRUE(*check->step());
      EXPECT_EQ(*check->row().get<std::string>("integrity_check"), "ok");
      // The next round starts the ids again.
      ASSERT_TRUE((*connection)->execute_script("DELETE FROM meetings").ok());
    }
    manager->cleanup();
  }
}

}  // namespace
}  // namespace vl::database
