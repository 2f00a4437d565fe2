// Writes meetings one transaction at a time into the database in the folder given as the only
// argument and prints each meeting's id once its transaction has committed. Runs until killed.
#include <cstdio>
#include <string>

#include "database/manager.hpp"
#include "database/transaction.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: database_kill_writer <folder>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  auto manager = vl::database::DatabaseManager::create(dir / "meeting_minutes.sqlite", dir / "meeting_minutes.db");
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error_text().c_str());
    return 1;
  }
  constexpr int kSegmentsPerMeeting = 20;
  for (long n = 0;; ++n) {
    const std::string id = "m" + std::to_string(n);
    auto connection = manager->pool().acquire();
    if (!connection) return 1;
    auto transaction = vl::database::Transaction::begin(**connection);
    if (!transaction) return 1;
    auto meeting = (*connection)->prepare(
        "INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 'Killed', '2025-01-01 10:00:00', "
        "'2025-01-01 10:00:00')");
    meeting->bind(1, id);
    if (!meeting->execute()) return 1;
    for (int s = 0; s < kSegmentsPerMeeting; ++s) {
      auto segment = (*connection)->prepare(
          "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES (?, ?, ?, '00:00', ?)");
      segment->bind(1, id + "-" + std::to_string(s)).bind(2, id).bind(3, "segment text " + std::to_string(s)).bind(4, s * 1.5);
      if (!segment->execute()) return 1;
    }
    if (!transaction->commit()) return 1;
    std::printf("%s\n", id.c_str());
    std::fflush(stdout);
  }
}
