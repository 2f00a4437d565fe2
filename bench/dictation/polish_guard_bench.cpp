// The AI clean-up's guard at its bounds: a long dictation full of self-correction phrases whose
// reply is refused, so the search tries its 256 variants, beside one accepted reply of the same
// length. The guard runs once per clean-up, after the model has answered.
#include <benchmark/benchmark.h>

#include <string>

#include "dictation/polish_guard.hpp"

namespace {

// About `words` words in sentences of eight, each with "i mean" after its fourth word.
std::string dictation(int words) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (!text.empty()) text += ' ';
    text += (i % 8 == 4) ? "i mean" : "word" + std::to_string(i % 97);
  }
  return text;
}

void guard_refuses_after_the_full_search(benchmark::State& state) {
  const std::string before = dictation(static_cast<int>(state.range(0)));
  const std::string after = "Something else entirely.";
  for (auto _ : state) benchmark::DoNotOptimize(vl::dictation::cleanup_edit_is_faithful(before, after + " word"));
}
BENCHMARK(guard_refuses_after_the_full_search)->Arg(40)->Arg(250)->Unit(benchmark::kMillisecond);

void guard_accepts_a_punctuated_reply(benchmark::State& state) {
  const std::string before = dictation(static_cast<int>(state.range(0)));
  std::string after = before;
  after[0] = 'W';
  after += '.';
  for (auto _ : state) benchmark::DoNotOptimize(vl::dictation::cleanup_edit_is_faithful(before, after));
}
BENCHMARK(guard_accepts_a_punctuated_reply)->Arg(40)->Arg(250)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
