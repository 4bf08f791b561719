// The watcher's reports in their debug form; the same on every OS.

#include "watch/dir_watcher.hpp"

#include <string_view>

#include "support/debug_form.hpp"
#include "support/path_text.hpp"

namespace viduvorori {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string_view access_mode_name(AccessMode mode) {
  switch (mode) {
    case AccessMode::Any:
      return "Any";
    case AccessMode::Execute:
      return "Execute";
    case AccessMode::Read:
      return "Read";
    case AccessMode::Write:
      return "Write";
    case AccessMode::Other:
      return "Other";
  }
  return "Other";
}

std::string_view create_kind_name(CreateKind kind) {
  switch (kind) {
    case CreateKind::Any:
      return "Any";
    case CreateKind::File:
      return "File";
    case CreateKind::Folder:
      return "Folder";
    case CreateKind::Other:
      return "Other";
  }
  return "Other";
}

std::string_view remove_kind_name(RemoveKind kind) {
  switch (kind) {
    case RemoveKind::Any:
      return "Any";
    case RemoveKind::File:
      return "File";
    case RemoveKind::Folder:
      return "Folder";
    case RemoveKind::Other:
      return "Other";
  }
  return "Other";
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
    case RenameMode::Other:
      return "Other";
  }
  return "Other";
}

std::string_view data_change_name(DataChange change) {
  switch (change) {
    case DataChange::Any:
      return "Any";
    case DataChange::Size:
      return "Size";
    case DataChange::Content:
      return "Content";
    case DataChange::Other:
      return "Other";
  }
  return "Other";
}

std::string_view metadata_kind_name(MetadataKind kind) {
  switch (kind) {
    case MetadataKind::Any:
      return "Any";
    case MetadataKind::AccessTime:
      return "AccessTime";
    case MetadataKind::WriteTime:
      return "WriteTime";
    case MetadataKind::Permissions:
      return "Permissions";
    case MetadataKind::Ownership:
      return "Ownership";
    case MetadataKind::Extended:
      return "Extended";
    case MetadataKind::Other:
      return "Other";
  }
  return "Other";
}

// `Outer(inner)`.
void append_nested(std::string& out, std::string_view outer, std::string_view inner) {
  out += outer;
  out += '(';
  out += inner;
  out += ')';
}

void append_access(std::string& out, const AccessKind& kind) {
  out += "Access(";
  switch (kind.type) {
    case AccessKind::Type::Any:
      out += "Any";
      break;
    case AccessKind::Type::Read:
      out += "Read";
      break;
    case AccessKind::Type::Open:
      append_nested(out, "Open", access_mode_name(kind.mode));
      break;
    case AccessKind::Type::Close:
      append_nested(out, "Close", access_mode_name(kind.mode));
      break;
    case AccessKind::Type::Other:
      out += "Other";
      break;
  }
  out += ')';
}

void append_modify(std::string& out, const ModifyKind& kind) {
  out += "Modify(";
  switch (kind.type) {
    case ModifyKind::Type::Any:
      out += "Any";
      break;
    case ModifyKind::Type::Data:
      append_nested(out, "Data", data_change_name(kind.data));
      break;
    case ModifyKind::Type::Metadata:
      append_nested(out, "Metadata", metadata_kind_name(kind.metadata));
      break;
    case ModifyKind::Type::Name:
      append_nested(out, "Name", rename_mode_name(kind.rename));
      break;
    case ModifyKind::Type::Other:
      out += "Other";
      break;
  }
  out += ')';
}

void append_kind(std::string& out, const EventKind& kind) {
  std::visit(Overloaded{
                 [&](const AnyKind&) { out += "Any"; },
                 [&](const AccessKind& access) { append_access(out, access); },
                 [&](CreateKind create) { append_nested(out, "Create", create_kind_name(create)); },
                 [&](const ModifyKind& modify) { append_modify(out, modify); },
                 [&](RemoveKind remove) { append_nested(out, "Remove", remove_kind_name(remove)); },
                 [&](const OtherKind&) { out += "Other"; },
             },
             kind);
}

void append_flag(std::string& out, EventFlag flag) {
  switch (flag) {
    case EventFlag::Rescan:
      out += "Rescan";
      break;
  }
}

void append_paths(std::string& out, const std::vector<std::filesystem::path>& paths) {
  out += '[';
  bool first = true;
  for (const auto& path : paths) {
    if (!first) out += ", ";
    first = false;
    append_debug(out, path);
  }
  out += ']';
}

}  // namespace

void append_debug(std::string& out, const Event& event) {
  std::string kind;
  append_kind(kind, event.kind);
  std::string paths;
  append_paths(paths, event.paths);
  std::string flag = "None";
  if (event.flag) {
    flag = "Some(";
    append_flag(flag, *event.flag);
    flag += ')';
  }
  DebugRecord(out, "Event")
      .raw_field("kind", kind)
      .raw_field("paths", paths)
      .field("attr:tracker", event.tracker)
      .raw_field("attr:flag", flag)
      .field("attr:info", event.info)
      .field("attr:source", event.source)
      .finish();
}

void append_debug(std::string& out, const WatcherError& error) {
  std::string kind;
  std::visit(Overloaded{
                 [&](const WatcherError::Generic& generic) {
                   append_debug_variant(kind, "Generic", generic.text);
                 },
                 [&](const IoError& io) { append_debug_variant(kind, "Io", io); },
                 [&](const WatcherError::PathNotFound&) { kind += "PathNotFound"; },
                 [&](const WatcherError::WatchNotFound&) { kind += "WatchNotFound"; },
                 [&](const WatcherError::InvalidConfig&) { kind += "InvalidConfig"; },
                 [&](const WatcherError::MaxFilesWatch&) { kind += "MaxFilesWatch"; },
             },
             error.kind);
  std::string paths;
  append_paths(paths, error.paths);
  DebugRecord(out, "Error").raw_field("kind", kind).raw_field("paths", paths).finish();
}

}  // namespace viduvorori
