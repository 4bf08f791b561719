// Decoding an error reply's body into its entity, on an object of 150,000 keys (about 2 MB),
// beside the floor: an array of the same 150,000 members' values, which has no keys to look up.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "labclient/wire_models.hpp"

namespace {

using namespace viduvorori;

constexpr int kMembers = 150000;

std::string many_keys() {
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  return text + "}";
}

std::string many_values() {
  std::string text = "[";
  for (int i = 0; i < kMembers; ++i) text += fmt::format("{}\"k{}\",{}", i ? "," : "", i, i);
  return text + "]";
}

void decode(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto entity = decode_post_sample_number_error(text);
    if (!entity) state.SkipWithError("the body did not decode");
    benchmark::DoNotOptimize(entity);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ErrorEntityManyKeys(benchmark::State& state) { decode(state, many_keys()); }
void BM_ErrorEntityFloorArray(benchmark::State& state) { decode(state, many_values()); }

BENCHMARK(BM_ErrorEntityFloorArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ErrorEntityManyKeys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
