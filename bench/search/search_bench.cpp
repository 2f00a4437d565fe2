// Latency of api_search_transcripts over 1,000 meetings of 1,000 segments each: the median and
// the 95th percentile of single calls, for the full-text road and for the literal fallback.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "meetings/meetings_commands.hpp"
#include "meetings/meetings_match_query.hpp"
#include "database/state.hpp"
#include "database/transaction.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"
#include "support/test_env.hpp"

namespace {

// Both counts feed the planting of the searched words in `fill`. With 1,000 x 1,000 segments,
// "budget" lands in 1% of the rows and "zeppelin" in 10 rows, so changing either count changes
// what the benchmarks measure.
constexpr int kMeetings = 1000;
constexpr int kSegmentsPerMeeting = 1000;

// Made-up words from syllables, so the index holds a realistic spread of terms.
std::vector<std::string> vocabulary() {
  // Fifteen syllables in three places give 15 x 15 x 15 = 3,375 different words. No syllable holds
  // "bu" or a "z", so "budget" and "zeppelin" can get into the text only where `fill` plants them.
  const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "pe", "da", "go", "hu", "ber", "tan", "wil"};
  std::vector<std::string> words;
  for (const char* a : syllables)
    for (const char* b : syllables)
      for (const char* c : syllables) words.push_back(std::string(a) + b + c);
  return words;
}

// Writes the data set in one transaction committed at the very end, because a commit per row would
// make a million inserts very slow. An error on the way returns before the commit.
vl::Status fill(const vl::database::Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto transaction = vl::database::Transaction::begin(**connection);
  if (!transaction) return transaction.error();
  const auto words = vocabulary();
  // The fixed seed makes a refill with the same standard library produce the same text, so runs on
  // separate databases can be compared.
  std::mt19937 random(42);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  for (int m = 0; m < kMeetings; ++m) {
    const std::string meeting = "meeting-" + std::to_string(m);
    auto insert = (*connection)->prepare(
        "INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, ?, '2025-01-01T00:00:00+00:00', "
        "'2025-01-01T00:00:00+00:00')");
    if (!insert) return insert.error();
    insert->bind(1, meeting).bind(2, "Meeting " + std::to_string(m));
    VL_TRY(insert->execute());
    for (int s = 0; s < kSegmentsPerMeeting; ++s) {
      std::string text;
      for (int w = 0; w < 14; ++w) text += (w ? " " : "") + words[pick(random)];
      // Running number over the whole data set, used for the row ids and for planting words:
      // meeting 2, segment 5 gives 2005. Since 100,000 is a multiple of 100, a row with "zeppelin"
      // has "budget" just before it.
      const int n = m * kSegmentsPerMeeting + s;
      if (n % 100 == 0) text += " budget";         // 10,000 segments
      if (n % 100'000 == 0) text += " zeppelin";   // 10 segments, right after "budget"
      auto segment = (*connection)->prepare(
          "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES (?, ?, ?, ?, ?)");
      if (!segment) return segment.error();
      segment->bind(1, "transcript-" + std::to_string(n)).bind(2, meeting).bind(3, text).bind(4, "00:00").bind(5, s * 2.0);
      VL_TRY(segment->execute());
    }
  }
  return transaction->commit();
}

struct Fixture {
  std::unique_ptr<vl::test::TempDir> temp;
  vl::shell::App app;
  std::optional<vl::database::Pool> pool;
  bool ready = false;
  std::string error;

  // Opens the database and fills it if needed. A failure leaves `ready` false with the reason in
  // `error`, which the benchmarks report as a skip instead of measuring.
  Fixture() {
    vl::log::set_filter("error");
    std::filesystem::path dir;
    // A directory named here outlives the run, so the slow fill is paid once. Without it the data
    // sits in a temporary directory owned by `temp`.
    if (const char* kept = std::getenv("VL_SEARCH_BENCH_DIR")) {
      dir = kept;
      std::filesystem::create_directories(dir);
    } else {
      temp = std::make_unique<vl::test::TempDir>();
      dir = temp->path();
    }
    auto manager = vl::database::DatabaseManager::create(dir / "meeting_minutes.sqlite", dir / "meeting_minutes.db");
    if (!manager) {
      error = manager.error_text();
      return;
    }
    auto connection = manager->pool().acquire();
    // Stays true when the count can't be read, so a fill is then tried. One existing transcript is
    // enough to skip the fill, so a kept directory must be renewed after changing the data set.
    bool empty = true;
    if (connection) {
      auto count = (*connection)->prepare("SELECT COUNT(*) AS n FROM transcripts");
      if (count && count->step().value_or(false)) empty = count->row().get<std::int64_t>("n").value_or(0) == 0;
    }
    if (empty) {
      if (auto filled = fill(manager->pool()); !filled) {
        error = filled.error_text();
        return;
      }
    }
    // The raw query takes its connections from this pool, while the command gets nothing but `app`
    // and needs the state registered there. Both work on the same database.
    pool = manager->pool();
    app.manage(std::make_shared<vl::database::AppState>(vl::database::AppState{*manager}));
    ready = true;
  }
};

Fixture& fixture() {
  // Built on first use and then shared by all benchmarks and repetitions. They ask for it before
  // their timed loop, so opening and filling stay out of the results.
  static Fixture f;
  return f;
}

void BM_SearchTranscripts(benchmark::State& state, const std::string& query) {
  auto& f = fixture();
  if (!f.ready) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::size_t hits = 0;
  for (auto _ : state) {
    vl::CommandContext context(f.app, "api_search_transcripts", nlohmann::json{{"query", query}}, "main");
    auto result = vl::api::api_search_transcripts(context);
    if (!result) {
      state.SkipWithError(result.error_text().c_str());
      break;
    }
    hits = result->size();
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// The reference measured beside the command: the bare index query with the same match
// expression and ranking, reading only the row ids.
void BM_RawFullText(benchmark::State& state, const std::string& query) {
  auto& f = fixture();
  if (!f.ready) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  // Built before the loop, so the time covers getting a connection, preparing and stepping, but
  // not making the expression.
  auto match = vl::api::build_fts_match_query(query);
  std::size_t hits = 0;
  for (auto _ : state) {
    auto connection = f.pool->acquire();
    // The limit caps the `hits` counter: "budget" is in 10,000 segments, yet at most 100 rows are
    // counted. All matches must still be ranked to find the best ones.
    auto select = (*connection)->prepare(
        "SELECT rowid FROM transcripts_fts WHERE transcripts_fts MATCH ? ORDER BY bm25(transcripts_fts) LIMIT 100");
    select->bind(1, *match);
    hits = 0;
    while (select->step().value_or(false)) ++hits;
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// Takes the value at 0.95 of the count in sorted order: for 40 repetitions that is index 38, the
// second slowest call. Needs at least one value.
double percentile_95(const std::vector<double>& values) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(sorted.size())))];
}

// One iteration per repetition makes each of the 40 values the time of a single call. More
// iterations would average calls together and hide the slow ones the percentile is meant to show.
void configure(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)->ReportAggregatesOnly(true)
      ->ComputeStatistics("p95", percentile_95);
}

// Full-text road: a word in 1% of the segments, a rare word, two prefixes; fallback road: text
// inside words (the index finds nothing) and a query without any word.
BENCHMARK_CAPTURE(BM_SearchTranscripts, common_word, std::string("budget"))->Apply(configure);
BENCHMARK_CAPTURE(BM_RawFullText, common_word, std::string("budget"))->Apply(configure);
BENCHMARK_CAPTURE(BM_SearchTranscripts, rare_word, std::string("zeppelin"))->Apply(configure);
BENCHMARK_CAPTURE(BM_RawFullText, rare_word, std::string("zeppelin"))->Apply(configure);
BENCHMARK_CAPTURE(BM_SearchTranscripts, two_prefixes, std::string("bud zep"))->Apply(configure);
BENCHMARK_CAPTURE(BM_RawFullText, two_prefixes, std::string("bud zep"))->Apply(configure);
// This string runs across the border in "budget zeppelin", which is why `fill` puts the two words
// side by side. The 10 planted rows contain it.
BENCHMARK_CAPTURE(BM_SearchTranscripts, fallback_inside_words, std::string("dget zep"))->Apply(configure);
// Neither the segment texts nor the meeting titles hold a dash, so a literal search finds no match
// in them.
BENCHMARK_CAPTURE(BM_SearchTranscripts, fallback_no_word, std::string("--"))->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
