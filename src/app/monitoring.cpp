#include "app/monitoring.hpp"

#include <algorithm>
#include <system_error>

#include "app/gdt_path.hpp"
#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/path_text.hpp"

namespace viduvorori {
namespace {

bool has_gdt_path(const std::vector<std::filesystem::path>& paths) {
  return std::any_of(paths.begin(), paths.end(),
                     [](const auto& path) { return is_gdt_file(path); });
}

// Whether the path's metadata can be read, following a symbolic link.
bool exists_on_disk(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

void classify_create(CreateKind kind, const Event& event, const HandleGdtFile& handle) {
  const bool file_or_any = kind == CreateKind::File || kind == CreateKind::Any;
  if (!file_or_any || !has_gdt_path(event.paths)) {
    log_debug("Create: {}", dbg(event));
    return;
  }
  if (kind == CreateKind::File) {
    log_info("GDT file created! {}", dbg(event));
  } else {
    log_info("GDT file created on Windows! {}", dbg(event));
  }
  handle_event_paths(event.paths, handle);
}

void classify_modify(const ModifyKind& kind, const Event& event, const HandleGdtFile& handle) {
  if (!has_gdt_path(event.paths)) {
    log_debug("Modify on non-GDT file: {}", dbg(event));
    return;
  }
  if (kind.type == ModifyKind::Type::Data) {
    log_info("Modified GDT file! {}", dbg(event));
    handle_event_paths(event.paths, handle);
    return;
  }
  if (kind.type == ModifyKind::Type::Name && kind.rename == RenameMode::To) {
    log_info("Renamed to GDT file! {}", dbg(event));
    handle_event_paths(event.paths, handle);
    return;
  }
  if (kind.type == ModifyKind::Type::Name && kind.rename == RenameMode::Any) {
    // A rename reported without its direction: whether the file is still there tells.
    const auto first = first_gdt_path(event.paths);
    if (!first) {
      log_debug("Not a GDT file: {}", dbg(event));
    } else if (exists_on_disk(path_from_text(*first))) {
      log_info("Renamed to GDT file on MacOS: {}", dbg(event));
      handle_event_paths(event.paths, handle);
    } else {
      log_debug("Move away? {}", dbg(event));
    }
    return;
  }
  log_debug("Modify: {}", dbg(event));
}

}  // namespace

std::optional<std::string> first_gdt_path(const std::vector<std::filesystem::path>& paths) {
  const auto found =
      std::find_if(paths.begin(), paths.end(), [](const auto& path) { return is_gdt_file(path); });
  if (found == paths.end()) return std::nullopt;
  return path_text(*found);
}

void handle_event_paths(const std::vector<std::filesystem::path>& paths,
                        const HandleGdtFile& handle) {
  const auto path = first_gdt_path(paths);
  if (!path) return;
  handle(path_from_text(*path));
}

void classify_event(const Event& event, const HandleGdtFile& handle) {
  if (const auto* create = std::get_if<CreateKind>(&event.kind)) {
    classify_create(*create, event, handle);
  } else if (const auto* modify = std::get_if<ModifyKind>(&event.kind)) {
    classify_modify(*modify, event, handle);
  } else {
    log_debug("GDT watch: {}", dbg(event));
  }
}

void run_monitoring_loop(Receiver<TrayMessage>& quit_receiver, Receiver<WatchResult>& events,
                         const HandleGdtFile& handle) {
  for (;;) {
    auto selected = select(quit_receiver, events);
    if (selected.index() == 0) {
      const auto& message = std::get<0>(selected);
      if (message) {
        log_info("Normal exit (tray)");
      } else {
        log_warn("on rx_tray: {}", dbg(message));
      }
      return;
    }
    const auto& result = std::get<1>(selected);
    if (!result) {
      log_warn("Notify events channel ended");
      return;
    }
    if (const auto* error = std::get_if<WatcherError>(&*result)) {
      log_warn("watch error: {}", dbg(*error));
      continue;
    }
    classify_event(std::get<Event>(*result), handle);
  }
}

}  // namespace viduvorori
