#pragma once
// The monitoring loop: waits for the tray's quit command and for directory events, logs each
// event by its kind and hands new GDT files to the file handling.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/dir_watcher.hpp"
#include "app/tray.hpp"

namespace viduvorori {

// Handles one GDT file to its end (the main task passes handle_gdt_file).
using HandleGdtFile = std::function<void(const std::filesystem::path&)>;

// The first path for which is_gdt_file holds, as text; nullopt when there is none, or when
// that path is not valid Unicode.
std::optional<std::string> first_gdt_path(const std::vector<std::filesystem::path>& paths);

// Hands the first GDT path of the list to `handle`, if there is one.
void handle_event_paths(const std::vector<std::filesystem::path>& paths,
                        const HandleGdtFile& handle);

// Logs the event by its kind and handles it where it announces a new GDT file.
void classify_event(const Event& event, const HandleGdtFile& handle);

// Runs until the quit command, or until either channel is closed.
void run_monitoring_loop(Receiver<TrayMessage>& quit_receiver, Receiver<WatchResult>& events,
                         const HandleGdtFile& handle);

}  // namespace viduvorori
