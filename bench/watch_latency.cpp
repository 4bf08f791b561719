// Latency of the directory watcher: the time from renaming a file into the watched directory
// to its Modify(Name(To)) event arriving on the channel; and, as the floor, the time until
// inotifywait (inotify-tools) prints the same kind of rename. Median and 99th percentile.
//   bench_watch_latency [files]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/debug_form.hpp"
#include "watch/dir_watcher.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Dirs {
  fs::path root;
  fs::path staging;
  fs::path watched;
  explicit Dirs(const std::string& name) {
    root = fs::temp_directory_path() / name;
    root += std::to_string(std::random_device{}());
    staging = root / "staging";
    watched = root / "watched";
    fs::create_directories(staging);
    fs::create_directories(watched);
  }
  ~Dirs() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path staged(int i) const {
    std::string name = "f";  // step by step: GCC 12 warns falsely on "f" + std::string
    name += std::to_string(i);
    name += ".gdt";
    const auto path = staging / name;
    std::ofstream(path) << "x";
    return path;
  }
};

void report(const char* what, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  std::printf("%-28s n=%zu  median %8.1f us  p99 %8.1f us\n", what, micros.size(), at(0.5),
              at(0.99));
}

bool is_rename_to(const viduvorori::WatchResult& result) {
  const auto* event = std::get_if<viduvorori::Event>(&result);
  if (!event) return false;
  const auto* modify = std::get_if<viduvorori::ModifyKind>(&event->kind);
  return modify && modify->type == viduvorori::ModifyKind::Type::Name &&
         modify->rename == viduvorori::RenameMode::To;
}

std::vector<double> watcher_latency(int files) {
  Dirs dirs("viduvorori-bench-watch-");
  auto parts = viduvorori::create_watcher(dirs.watched);
  if (!parts) {
    std::fprintf(stderr, "%s\n", viduvorori::debug_form(parts.error()).c_str());
    std::exit(1);
  }
  std::vector<double> micros;
  for (int i = 0; i < files; ++i) {
    const auto from = dirs.staged(i);
    const auto start = Clock::now();
    fs::rename(from, dirs.watched / from.filename());
    while (auto result = parts->events.receive()) {
      if (is_rename_to(*result)) break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return micros;
}

std::vector<double> inotifywait_latency(int files) {
  Dirs dirs("viduvorori-bench-inotifywait-");
  // The shell prints its pid, which inotifywait takes over, so that it can be stopped.
  const std::string command =
      "echo $$; exec inotifywait -m -e moved_to --format '%f' '" + dirs.watched.string() + "' 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) std::exit(1);
  char line[512];
  if (!std::fgets(line, sizeof line, out)) std::exit(1);
  const std::string pid = std::to_string(std::atoi(line));
  // inotifywait says "Watches established." once it listens.
  while (std::fgets(line, sizeof line, out) &&
         std::string(line).find("established") == std::string::npos) {
  }
  std::vector<double> micros;
  for (int i = 0; i < files; ++i) {
    const auto from = dirs.staged(i);
    const auto start = Clock::now();
    fs::rename(from, dirs.watched / from.filename());
    if (!std::fgets(line, sizeof line, out)) break;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::system(("kill " + pid).c_str());
  ::pclose(out);
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 200;
  if (files <= 0) return 2;
  report("inotifywait (floor)", inotifywait_latency(files));
  report("create_watcher + channel", watcher_latency(files));
  return 0;
}
