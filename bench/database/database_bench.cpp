// Insert throughput and full-text search time on a database of 1,000 meetings with 1,000,000
// transcript segments (1,000 each), built once in a temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database/manager.hpp"
#include "database/transaction.hpp"

namespace {

using vl::database::DatabaseManager;

// The bulk insert multiplies the two, 1,000 x 1,000 = 1,000,000 segments, while the single-meeting
// benchmark uses only the second. Changing either changes the size of the index that the searches
// run on.
constexpr int kMeetings = 1000;
constexpr int kSegmentsPerMeeting = 1000;

// Segments draw 12 words from these 24 with equal chance, so about 1 - (23/24)^12 = 40% of them
// contain a given word, some 400,000 of the million. The searches rely on the list: "café" is its
// only accented word and "zebra" must stay out of it.
constexpr std::array<const char*, 24> kWords = {
    "budget",  "roadmap", "customer", "release", "deadline", "design",   "review",  "quarter",
    "hiring",  "metrics", "backlog",  "launch",  "pricing",  "feedback", "support", "contract",
    "meeting", "agenda",  "priority", "risk",    "vendor",   "migration", "testing", "café"};

struct Database {
  std::filesystem::path dir;
  std::unique_ptr<DatabaseManager> manager;

  Database() {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string and dir can
    // be taken from it only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "vl-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto created = DatabaseManager::create(dir / "meeting_minutes.sqlite", dir / "meeting_minutes.db");
    if (!created) std::abort();
    manager = std::make_unique<DatabaseManager>(std::move(created).value());
  }
  ~Database() {
    // Cleanup runs while the folder and its files still exist; only then is the folder removed.
    manager->cleanup();
    // The error_code overload reports a failed removal without throwing, which matters because an
    // exception leaving a destructor ends the program.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and kept until the program exits, so all benchmarks work on the same
// rows. Benchmarks run in the order they are registered: the inserts have to stay above the
// searches, which add no rows themselves.
Database& shared_database() {
  static Database database;
  return database;
}

// One meeting with its segments in one transaction, as saving a finished meeting does.
void insert_meeting(const DatabaseManager& manager, const std::string& id, int segments, std::mt19937& random) {
  // Declared before the transaction, so the transaction is destroyed first, while its connection
  // is still held.
  auto connection = manager.pool().acquire();
  auto transaction = vl::database::Transaction::begin(**connection);
  auto meeting = (*connection)->prepare(
      "INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 'Bench', '2025-01-01 10:00:00', "
      "'2025-01-01 10:00:00')");
  meeting->bind(1, id);
  (void)meeting->execute();
  // Both ends of this distribution are inclusive, hence size() - 1. The generator comes from the
  // caller with a fixed seed, so the text repeats from run to run.
  std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
  for (int s = 0; s < segments; ++s) {
    std::string text;
    for (int w = 0; w < 12; ++w) text.append(kWords[word(random)]).push_back(' ');
    // Prepared again for each segment, so the cost of prepare is part of the measured throughput.
    auto segment = (*connection)->prepare(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES (?, ?, ?, '00:00', ?)");
    // Segment 3 of meeting m7 gets the id "m7-3" and the start time 6.0; the timestamp text is the
    // same for all.
    segment->bind(1, id + "-" + std::to_string(s)).bind(2, id).bind(3, text).bind(4, s * 2.0);
    (void)segment->execute();
  }
  (void)transaction->commit();
}

void BM_InsertThousandMeetingsOfThousandSegments(benchmark::State& state) {
  std::mt19937 random(7);
  for (auto _ : state) {
    // The first call creates the database, here inside the timed loop.
    Database& database = shared_database();
    for (int m = 0; m < kMeetings; ++m) insert_meeting(*database.manager, "m" + std::to_string(m), kSegmentsPerMeeting, random);
  }
  state.counters["segments/s"] = benchmark::Counter(static_cast<double>(kMeetings) * kSegmentsPerMeeting,
                                                    benchmark::Counter::kIsRate);
}
// One iteration only: a second pass would insert the ids m0 to m999 again.
BENCHMARK(BM_InsertThousandMeetingsOfThousandSegments)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_InsertOneMeeting(benchmark::State& state) {
  Database& database = shared_database();
  std::mt19937 random(11);
  long n = 0;
  for (auto _ : state) insert_meeting(*database.manager, "extra" + std::to_string(n++), kSegmentsPerMeeting, random);
  state.counters["segments/s"] = benchmark::Counter(static_cast<double>(n) * kSegmentsPerMeeting, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertOneMeeting)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every match is ranked, so the best 50 are chosen inside the index (FTS5 sorts by rank itself)
// before their rows and meetings are read: joining first would read all of them.
constexpr const char* kRankedSearch =
    "SELECT t.id, t.meeting_id, m.title, t.transcript FROM "
    "(SELECT rowid, rank FROM transcripts_fts WHERE transcripts_fts MATCH ? ORDER BY rank LIMIT 50) f "
    "CROSS JOIN transcripts t ON t.rowid = f.rowid CROSS JOIN meetings m ON m.id = t.meeting_id";
// Not timed, it only checks the ranked query's result. Plain JOIN leaves the table order to
// SQLite's planner, while the CROSS JOIN above fixes it from left to right.
constexpr const char* kJoinFirstSearch =
    "SELECT t.id, t.meeting_id, m.title, t.transcript FROM transcripts_fts f "
    "JOIN transcripts t ON t.rowid = f.rowid JOIN meetings m ON m.id = t.meeting_id "
    "WHERE transcripts_fts MATCH ? ORDER BY rank LIMIT 50";
// The reference measured beside it: the bare ranked index query.
constexpr const char* kRawSearch = "SELECT rowid FROM transcripts_fts WHERE transcripts_fts MATCH ? ORDER BY rank LIMIT 50";

std::vector<std::string> run_search(const DatabaseManager& manager, const char* sql, const char* query) {
  auto connection = manager.pool().acquire();
  auto search = (*connection)->prepare(sql);
  search->bind(1, query);
  std::vector<std::string> ids;
  // Compares pointers, not text, so callers must pass the constant itself. The raw query selects
  // no id column; an empty string is stored for each of its rows so that the size still counts the
  // hits.
  const bool with_ids = sql != kRawSearch;
  while (*search->step()) ids.push_back(with_ids ? search->row().get<std::string>("id").value_or("") : std::string());
  return ids;
}

// The search of the meeting records: matching segments with their meeting, best first.
void BM_FullTextSearch(benchmark::State& state, const char* sql, const char* query) {
  // Fetched before the loop so that creating the database can never fall into a search's time.
  Database& database = shared_database();
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = run_search(*database.manager, sql, query).size();
    benchmark::DoNotOptimize(hits);
  }
  // The count of the last iteration, capped at 50 by the LIMIT in each query.
  state.counters["hits"] = static_cast<double>(hits);
  // Runs after the timed loop. The counter is 1 when both queries return the same ids in the same
  // order, otherwise 0.
  if (sql == kRankedSearch)
    state.counters["same_as_join_first"] =
        run_search(*database.manager, sql, query) == run_search(*database.manager, kJoinFirstSearch, query);
}
// Registers each query twice, as the full search and as the bare index query under the name with
// _raw_reference. The last call has no semicolon because the line using the macro supplies it.
#define SEARCH(name, query)                                                                   \
  BENCHMARK_CAPTURE(BM_FullTextSearch, name, kRankedSearch, query)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_FullTextSearch, name##_raw_reference, kRawSearch, query)->Unit(benchmark::kMillisecond)
SEARCH(common_word, "budget");
SEARCH(accent_folded_word, "cafe");
// The inner quotes make this an FTS5 phrase, so the two words must be adjacent and in this order.
// With 11 neighbouring pairs a segment, each matching once in 576, about 2% of the segments
// qualify.
SEARCH(phrase, "\"budget roadmap\"");
SEARCH(no_match, "zebra");
#undef SEARCH

}  // namespace

BENCHMARK_MAIN();
