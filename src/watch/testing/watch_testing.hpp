#pragma once
// Helpers of the watcher and monitoring tests: files, and collecting what a watcher reports.
// A test program that uses WatcherTest defines the watcher contract's hooks
// (watcher_contract.hpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_form.hpp"
#include "support/testing/temp_dir.hpp"
#include "watch/dir_watcher.hpp"
#include "watch/testing/watcher_contract.hpp"

namespace viduvorori::testing {

// "<prefix><i><suffix>" (built step by step: GCC 12 warns falsely on "f" + std::to_string(i)).
inline std::string numbered(const char* prefix, int i, const char* suffix) {
  std::string name(prefix);
  name += std::to_string(i);
  name += suffix;
  return name;
}

inline void write_file(const std::filesystem::path& path, const std::string& content = "x") {
  std::ofstream(path) << content;
}

inline Event event_of(EventKind kind, std::vector<std::filesystem::path> paths) {
  return Event{.kind = std::move(kind), .paths = std::move(paths)};
}

// Takes results until `done`, asked before each, says the collection is complete, or until
// `deadline` passes or the channel is closed.
inline std::vector<WatchResult> collect_results(
    Receiver<WatchResult>& events, const std::function<bool(const std::vector<WatchResult>&)>& done,
    std::chrono::steady_clock::duration deadline) {
  std::vector<WatchResult> results;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done(results) && std::chrono::steady_clock::now() < end) {
    std::optional<WatchResult> result;
    switch (events.try_receive(result)) {
      case Receiver<WatchResult>::Poll::Value:
        results.push_back(std::move(*result));
        break;
      case Receiver<WatchResult>::Poll::Empty:
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        break;
      case Receiver<WatchResult>::Poll::Closed:
        return results;
    }
  }
  return results;
}

// Takes results until `done` says the events among them are complete, or `deadline` passes.
inline std::vector<WatchResult> collect(
    Receiver<WatchResult>& events, const std::function<bool(const std::vector<Event>&)>& done,
    std::chrono::steady_clock::duration deadline = std::chrono::seconds(5)) {
  std::vector<Event> seen;
  std::size_t looked_at = 0;
  return collect_results(
      events,
      [&](const std::vector<WatchResult>& results) {
        for (; looked_at < results.size(); ++looked_at) {
          if (const auto* event = std::get_if<Event>(&results[looked_at])) seen.push_back(*event);
        }
        return done(seen);
      },
      deadline);
}

// Takes results until `done` holds for the last one, or `deadline` passes.
inline std::vector<WatchResult> collect_until(
    Receiver<WatchResult>& events, const std::function<bool(const WatchResult&)>& done,
    std::chrono::steady_clock::duration deadline = std::chrono::seconds(10)) {
  return collect_results(
      events,
      [&](const std::vector<WatchResult>& results) {
        return !results.empty() && done(results.back());
      },
      deadline);
}

// Whether `done` comes to hold within a generous while.
inline bool wait_for(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

inline bool is_rescan(const WatchResult& result) {
  const auto* event = std::get_if<Event>(&result);
  return event && event->rescan;
}

inline std::vector<Event> events_only(const std::vector<WatchResult>& results) {
  std::vector<Event> events;
  for (const auto& result : results) {
    if (const auto* event = std::get_if<Event>(&result)) events.push_back(*event);
  }
  return events;
}

// The debug form of each result.
inline std::vector<std::string> forms_of(const std::vector<WatchResult>& results) {
  std::vector<std::string> forms;
  for (const auto& result : results) {
    const auto* event = std::get_if<Event>(&result);
    forms.push_back(event ? debug_form(*event) : debug_form(std::get<WatcherError>(result)));
  }
  return forms;
}

// Several notifications for one change are usual on some systems; one stands for all.
inline std::vector<std::string> without_repeats(std::vector<std::string> forms) {
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

// A watcher on a directory of its own, started for each test; `outside_` is a second
// directory, for moves into and out of the watched one.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parts = create_watcher(dir_.path());
    ASSERT_TRUE(parts.has_value()) << debug_form(parts.error());
    watcher_ = std::move(parts->watcher);
    events_.emplace(std::move(parts->events));
  }
  std::filesystem::path in_dir(const std::string& name) const { return dir_.path() / name; }

  // What the watcher reported before the next marker (a file written after the actions under
  // test) was reported, leaving out what concerns earlier markers and the files left out.
  std::vector<WatchResult> results_until_marker() {
    const auto marker = in_dir(numbered("marker", markers_++, ""));
    write_file(marker);
    const auto results = collect(*events_, [&](const std::vector<Event>& seen) {
      return !seen.empty() && contract::reports_new_file(seen.back(), marker);
    });
    std::vector<WatchResult> before;
    for (const auto& result : results) {
      if (const auto* event = std::get_if<Event>(&result)) {
        if (event->paths == std::vector<std::filesystem::path>{marker}) break;
        if (event->paths.size() == 1 &&
            std::find(left_out_.begin(), left_out_.end(), event->paths[0]) != left_out_.end()) {
          continue;
        }
      }
      before.push_back(result);
    }
    left_out_.push_back(marker);
    return before;
  }
  std::vector<std::string> forms_until_marker() { return forms_of(results_until_marker()); }

  // The events of `file` are left out of what results_until_marker gives from now on.
  void leave_out(const std::filesystem::path& file) { left_out_.push_back(file); }

  TempDir outside_;
  TempDir dir_;
  std::unique_ptr<DirWatcher> watcher_;
  std::optional<Receiver<WatchResult>> events_;

 private:
  int markers_ = 0;
  std::vector<std::filesystem::path> left_out_;
};

// Quick registrations again and listings, so that the tests need not wait for seconds.
inline WatcherOptions quick_options(bool remote = false) {
  WatcherOptions options;
  options.reregister_interval = std::chrono::milliseconds(100);
  options.listing_interval = std::chrono::milliseconds(100);
  options.is_remote = [remote](const std::filesystem::path&) { return remote; };
  return options;
}

// A watcher on `dir_`, a directory inside one of its own, so that a test can remove the
// watched directory, move it away and create it again. Started by `start`.
class RecoveringWatcherTest : public ::testing::Test {
 protected:
  void start(WatcherOptions options = quick_options()) {
    std::filesystem::create_directory(dir_);
    auto parts = create_watcher(dir_, std::move(options));
    ASSERT_TRUE(parts.has_value()) << debug_form(parts.error());
    watcher_ = std::move(parts->watcher);
    events_.emplace(std::move(parts->events));
  }

  TempDir parent_;
  TempDir outside_;
  std::filesystem::path dir_ = parent_.path() / "gdt";
  std::unique_ptr<DirWatcher> watcher_;
  std::optional<Receiver<WatchResult>> events_;
};

}  // namespace viduvorori::testing
