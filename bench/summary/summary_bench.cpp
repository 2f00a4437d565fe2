// Chunking, truncation and passage selection on a four-hour meeting: about 2,900 segments of
// spoken text (about 150 words a minute), some 220 kB of transcript.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "summary/action_items.hpp"
#include "summary/transcript_fit.hpp"
#include "summary/transcript_passages.hpp"

namespace {

// Times three ways of cutting down a long transcript on one synthetic meeting that is the same in
// each run. Sentences are drawn from this word list by a fixed-seed generator, kept as rows and
// also joined into one text; both are built on first use and then shared. Chunking and truncation
// read the joined text, while passage selection reads the rows.
const char* kWords[] = {"we",      "should", "review", "the",    "budget", "for",    "next",  "quarter", "and",
                        "decide",  "on",     "hiring", "plans",  "before", "friday", "Anna",  "thinks", "marketing",
                        "numbers", "look",   "fine",   "though", "risks",  "remain", "open"};

std::vector<vl::database::TranscriptRow> four_hour_meeting() {
  std::vector<vl::database::TranscriptRow> rows;
  unsigned lcg = 7;
  for (int i = 0; i < 2880; ++i) {  // one segment every five seconds
    vl::database::TranscriptRow row;
    for (int w = 0; w < 12; ++w) {
      // Unsigned arithmetic wraps at 32 bits by definition, so the sequence repeats exactly from
      // the seed.
      lcg = lcg * 1103515245u + 12345u;
      // The low bits of such a generator repeat quickly, hence the shift. From seed 7 the first
      // state is 3429651764; shifted it gives 52332, and modulo 25 that is 7, "quarter".
      row.transcript += kWords[(lcg >> 16) % std::size(kWords)];
      row.transcript += w == 11 ? ". " : " ";
    }
    // Rows 0, 3, 6 and so on go to Ben, so he has one third.
    row.speaker = i % 3 ? "Anna" : "Ben";
    row.audio_start_time = i * 5.0;
    rows.push_back(std::move(row));
  }
  return rows;
}

const std::vector<vl::database::TranscriptRow>& rows() {
  static const auto r = four_hour_meeting();
  return r;
}

const std::string& transcript() {
  static const std::string t = vl::summary::join_lines(vl::summary::format_transcript_lines(rows()));
  return t;
}

void BM_chunk_text(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vl::summary::chunk_text(transcript(), 3700, 100));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transcript().size()));
}
BENCHMARK(BM_chunk_text)->Unit(benchmark::kMillisecond);

void BM_truncate_to_token_budget(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vl::summary::truncate_to_token_budget(transcript(), 98500));
}
BENCHMARK(BM_truncate_to_token_budget)->Unit(benchmark::kMillisecond);

void BM_select_relevant_passages(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(vl::summary::select_relevant_passages(rows(), "What did we decide about the budget and hiring? ", 20000));
  // Selection takes rows, so the joined text's size stands in for the bytes read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transcript().size()));
}
BENCHMARK(BM_select_relevant_passages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
