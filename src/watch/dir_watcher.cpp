// The watcher's reports in their debug form; the same on every OS.

#include "watch/dir_watcher.hpp"

#include <string_view>

#include "support/debug_form.hpp"
#include "support/path_text.hpp"

namespace viduvorori {
namespace {

// Merges several lambdas into one callable, whose overloads std::visit picks by the variant's
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string_view create_kind_name(CreateKind kind) {
  switch (kind) {
    case CreateKind::Any:
      return "Any";
    case CreateKind::File:
      return "File";
    case CreateKind::Folder:
      return "Folder";
  }
  // Reached only for a value outside the enumerators, such as a cast integer; it prints as Any.
  return "Any";
}

std::string_view remove_kind_name(RemoveKind kind) {
  switch (kind) {
    case RemoveKind::Any:
      return "Any";
    case RemoveKind::File:
      return "File";
    case RemoveKind::Folder:
      return "Folder";
  }
  return "Any";
}

std::string_view rename_mode_name(RenameMode mode) {
  switch (mode) {
    case RenameMode::Any:
      return "Any";
    case RenameMode::To:
      return "To";
    case RenameMode::From:
      return "From";
    case RenameMode::Both:
      return "Both";
  }
  return "Any";
}

// `Outer(inner)`.
void append_nested(std::string& out, std::string_view outer, std::string_view inner) {
  // append_nested(out, "Remove", "File") appends Remove(File).
  out += outer;
  out += '(';
  out += inner;
  out += ')';
}

// A rename with mode From gives Modify(Name(From)); the type Any gives Modify(Any).
void append_modify(std::string& out, const ModifyKind& kind) {
  out += "Modify(";
  switch (kind.type) {
    case ModifyKind::Type::Any:
      out += "Any";
      break;
    case ModifyKind::Type::Data:
      out += "Data(Any)";
      break;
    case ModifyKind::Type::Metadata:
      out += "Metadata(Any)";
      break;
    case ModifyKind::Type::Name:
      append_nested(out, "Name", rename_mode_name(kind.rename));
      break;
  }
  out += ')';
}

void append_kind(std::string& out, const EventKind& kind) {
  // CloseWriteKind and OtherKind carry no data, so they print as fixed text.
  std::visit(Overloaded{
                 [&](CreateKind create) { append_nested(out, "Create", create_kind_name(create)); },
                 [&](const ModifyKind& modify) { append_modify(out, modify); },
                 [&](RemoveKind remove) { append_nested(out, "Remove", remove_kind_name(remove)); },
                 [&](const CloseWriteKind&) { out += "Access(Close(Write))"; },
                 [&](const OtherKind&) { out += "Other"; },
             },
             kind);
}

// The paths are separated by commas inside brackets, each in its own debug form: two paths give
// ["/a", "/b"].
void append_paths(std::string& out, const std::vector<std::filesystem::path>& paths) {
  out += '[';
  // first keeps the separator off the front of the list.
  bool first = true;
  for (const auto& path : paths) {
    if (!first) out += ", ";
    first = false;
    append_debug(out, path);
  }
  out += ']';
}

}  // namespace

// The kind and the paths are built into their own strings first and passed as raw fields, so they
// appear unquoted; the tracker goes through field and so gets its own debug form, None when
// absent.
void append_debug(std::string& out, const Event& event) {
  std::string kind;
  append_kind(kind, event.kind);
  std::string paths;
  append_paths(paths, event.paths);
  DebugRecord(out, "Event")
      .raw_field("kind", kind)
      .raw_field("paths", paths)
      .field("attr:tracker", event.tracker)
      .raw_field("attr:flag", event.rescan ? "Some(Rescan)" : "None")
      .raw_field("attr:info", "None")
      .raw_field("attr:source", "None")
      .finish();
}

// An Io kind wraps the error's own debug form as Io(...), while the other two kinds are bare
// names; a lost limit reads, for one, Error { kind: MaxFilesWatch, paths: [] }.
void append_debug(std::string& out, const WatcherError& error) {
  std::string kind;
  std::visit(Overloaded{
                 [&](const IoError& io) { append_debug_variant(kind, "Io", io); },
                 [&](const WatcherError::WatchNotFound&) { kind += "WatchNotFound"; },
                 [&](const WatcherError::MaxFilesWatch&) { kind += "MaxFilesWatch"; },
             },
             error.kind);
  std::string paths;
  append_paths(paths, error.paths);
  DebugRecord(out, "Error").raw_field("kind", kind).raw_field("paths", paths).finish();
}

}  // namespace viduvorori
