// Throughput of reading GDT files: decoding, lines, structure, patient extraction, on a
// large synthetic file of many master-data sentences with nested objects and Latin-9 text.
// Before the benchmarks, `wc -l` on the same file is timed once as the floor.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "gdt/gdt.hpp"

namespace {

using namespace viduvorori;

// Frames one field as a GDT line: the three-digit length counts itself (3), the identifier (4),
// the content and CR LF (2), so "8000" with "6301" gives 4 + 9 = 13 and the line
// "01380006301\r\n"; content.size() counts bytes, so each Latin-9 byte counts as one.
std::string gdt_line(std::string_view identifier, std::string_view content) {
  return fmt::format("{:03}{}{}\r\n", content.size() + 9, identifier, content);
}

// About `megabytes` MB of sentences: each a master-data request with patient, person and
// a nested insurance object, and a few free-text fields with umlauts and the euro sign.
std::string synthetic_file(std::size_t megabytes) {
  std::string file;
  // A fixed seed makes every run build the same file with the same birthdays, so timings stay
  // comparable.
  std::mt19937 random(42);
  // The size is checked only after a whole sentence, so the file ends slightly above the target
  // and never cuts a sentence; i also numbers the patients from 100000 upward.
  for (std::size_t i = 0; file.size() < megabytes * 1000 * 1000; ++i) {
    file += gdt_line("8000", "6301");
    file += gdt_line("9218", "03.50");
    file += gdt_line("8315", "LABOR_ZIEL");
    file += gdt_line("8316", "PRAXIS_QUELLE");
    file += gdt_line("8145", "Obj_0045");
    file += gdt_line("8002", "Obj_0045");
    file += gdt_line("8147", "Obj_0047");
    file += gdt_line("8002", "Obj_0047");
    file += gdt_line("3000", std::to_string(100000 + i));
    // The literal is split wherever a hex escape is followed by a letter that is itself a hex
    // digit, which the escape would otherwise swallow.
    file += gdt_line("3101",
                     "M\xFCller-L\xFC\xDF"
                     "enh\xE4user");
    file += gdt_line("3102", "J\xFCrgen");
    // Years 1900 to 1999, months 1 to 12 and days 1 to 28, so every generated date exists in any
    // month.
    file += gdt_line("3103", fmt::format("19{:02}{:02}{:02}", random() % 100, random() % 12 + 1,
                                         random() % 28 + 1));
    file += gdt_line("3110", i % 2 ? "M" : "W");
    file += gdt_line("8148", "Obj_0048");
    file += gdt_line("8002", "Obj_0048");
    file += gdt_line("3106",
                     "Stra\xDF"
                     "e der Einheit 7, 12345 K\xF6ln");
    file += gdt_line("8003", "Obj_0048");
    file += gdt_line("8003", "Obj_0047");
    file += gdt_line("8003", "Obj_0045");
    file += gdt_line("6220",
                     "Befund: Geb\xFChr 12,50 \xA4, R\xFC"
                     "ckfrage erw\xFCnscht");
    // One non-ASCII byte repeated 60 times, so decoding produces a field longer in UTF-8 than in
    // the file.
    file += gdt_line("6227", std::string(60, '\xE4'));
    file += gdt_line("8001", "6301");
  }
  return file;
}

// Built once on first use and shared by every benchmark, so generating the 8 MB stays outside all
// timed loops.
const std::string& bytes() {
  static const std::string file = synthetic_file(8);
  return file;
}

// Written on the first call, which main's wc floor makes before any benchmark, so the file
// benchmarks time reading rather than writing.
const std::filesystem::path& file_path() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / "viduvorori_bench_gdt.gdt";
    std::ofstream(p, std::ios::binary) << bytes();
    return p;
  }();
  return path;
}

void BM_DecodeLatin9(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decode_latin9(bytes()));
  // Every benchmark reports the raw input size, so their MB/s figures compare directly even where
  // the work differs.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}
BENCHMARK(BM_DecodeLatin9)->Unit(benchmark::kMillisecond);

void BM_FlatFromBytes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_field_lines_from_bytes(bytes()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}
BENCHMARK(BM_FlatFromBytes)->Unit(benchmark::kMillisecond);

void BM_StructuredFromBytes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_gdt_bytes(bytes()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}
BENCHMARK(BM_StructuredFromBytes)->Unit(benchmark::kMillisecond);

void BM_FlatFromFile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_field_lines(file_path()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}
BENCHMARK(BM_FlatFromFile)->Unit(benchmark::kMillisecond);

void BM_StructuredFromFile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_gdt_file(file_path()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}
BENCHMARK(BM_StructuredFromFile)->Unit(benchmark::kMillisecond);

// Extraction of every patient (log off, orders completed at once).
void BM_HandleSentences(benchmark::State& state) {
  // Parsed once outside the loop so only extraction is timed; dereferencing assumes the synthetic
  // file always parses.
  const auto sentences = parse_gdt_bytes(bytes());
  // Each patient counts as completed at once, so no order work enters the timing.
  const CompleteOrder complete = [](PatientData patient) {
    benchmark::DoNotOptimize(patient);
    return Outcome::Finished;
  };
  for (auto _ : state) benchmark::DoNotOptimize(handle_sentences(*sentences, complete));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}
BENCHMARK(BM_HandleSentences)->Unit(benchmark::kMillisecond);

// The floor: counting the lines of the same file with `wc -l`.
void print_wc_floor() {
  const std::string command = "wc -l '" + file_path().string() + "' > /dev/null";
  constexpr int kRuns = 5;
  // Keeps the fastest of five runs; the shell and process start are included in each.
  double best = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    // If wc fails or is missing, the floor line is left out and the benchmarks still run.
    if (std::system(command.c_str()) != 0) return;
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  fmt::print(
      "floor: wc -l on {:.1f} MB: {:.2f} ms, {:.0f} MB/s (best of {}, process start "
      "included)\n",
      static_cast<double>(bytes().size()) / 1e6, best * 1e3,
      static_cast<double>(bytes().size()) / 1e6 / best, kRuns);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  print_wc_floor();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removes the temporary file; file_path() only returns the path it made earlier.
  std::filesystem::remove(file_path());
  return 0;
}
