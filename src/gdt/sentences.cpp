// Sentences and objects: the four-state parser over the field lines.

#include "gdt/gdt.hpp"
#include "support/debug_form.hpp"

namespace viduvorori {

namespace {

constexpr std::string_view kSentenceStart = "8000";
constexpr std::string_view kSentenceEnd = "8001";
constexpr std::string_view kObjectStart = "8002";
constexpr std::string_view kObjectEnd = "8003";

// Real files nest objects a few levels deep. A file nesting far deeper is rejected, since
// destroying and printing objects recurses once per level.
constexpr std::size_t kMaxObjectDepth = 100;

// An attribute line names the object that must follow at once.
bool is_attribute(std::string_view identifier) {
  return identifier.starts_with("81") || identifier.starts_with("82");
}

std::unexpected<GdtError> fail(GdtError::Kind kind) { return std::unexpected(GdtError(kind)); }

class SentenceParser {
 public:
  std::expected<void, GdtError> feed(Field field) {
    switch (state_) {
      case State::Start:
        return in_start(std::move(field));
      case State::InSentence:
        return in_sentence(std::move(field));
      case State::AttributePending:
        return in_attribute_pending(std::move(field));
      case State::InObject:
        return in_object(std::move(field));
    }
    return fail(GdtError::Kind::UnexpectedState);
  }

  std::expected<std::vector<Sentence>, GdtError> finish() && {
    if (state_ != State::Start) return fail(GdtError::Kind::IncompleteFile);
    return std::move(finished_);
  }

 private:
  enum class State { Start, InSentence, AttributePending, InObject };

  std::expected<void, GdtError> in_start(Field field) {
    if (field.identifier != kSentenceStart) return fail(GdtError::Kind::InvalidGdtStructure);
    current_ = Sentence{std::move(field.content), {}};
    state_ = State::InSentence;
    return {};
  }

  std::expected<void, GdtError> in_sentence(Field field) {
    if (field.identifier == kSentenceEnd) {
      if (!current_) return fail(GdtError::Kind::UnexpectedState);
      if (field.content != current_->sentence_type) {
        return fail(GdtError::Kind::IncorrectSentenceEnd);
      }
      finished_.push_back(std::move(*current_));
      current_.reset();
      state_ = State::Start;
      return {};
    }
    if (is_attribute(field.identifier)) return remember_attribute(std::move(field));
    if (field.identifier == kObjectStart) return open_object(std::move(field.content));
    if (field.identifier == kSentenceStart || field.identifier == kObjectEnd) {
      return fail(GdtError::Kind::InvalidGdtStructure);
    }
    if (!current_) return fail(GdtError::Kind::UnexpectedState);
    current_->content.push_back(Element{std::move(field)});
    return {};
  }

  std::expected<void, GdtError> in_attribute_pending(Field field) {
    if (field.identifier != kObjectStart) return fail(GdtError::Kind::InvalidGdtStructure);
    return open_object(std::move(field.content));
  }

  std::expected<void, GdtError> in_object(Field field) {
    if (field.identifier == kSentenceStart || field.identifier == kSentenceEnd) {
      return fail(GdtError::Kind::InvalidGdtStructure);
    }
    if (is_attribute(field.identifier)) return remember_attribute(std::move(field));
    if (field.identifier == kObjectStart) return open_object(std::move(field.content));
    if (field.identifier == kObjectEnd) return close_object(field.content);
    if (objects_.empty()) return fail(GdtError::Kind::UnexpectedState);
    objects_.back().content.push_back(Element{std::move(field)});
    return {};
  }

  std::expected<void, GdtError> remember_attribute(Field field) {
    pending_attribute_ = std::move(field);
    state_ = State::AttributePending;
    return {};
  }

  std::expected<void, GdtError> open_object(std::string object_id) {
    if (objects_.size() >= kMaxObjectDepth) return fail(GdtError::Kind::InvalidGdtStructure);
    Object object;
    if (pending_attribute_) {
      object.identifier = std::move(pending_attribute_->identifier);
      object.attribute = std::move(pending_attribute_->content);
      pending_attribute_.reset();
    }
    object.object_id = std::move(object_id);
    objects_.push_back(std::move(object));
    state_ = State::InObject;
    return {};
  }

  std::expected<void, GdtError> close_object(const std::string& object_id) {
    if (objects_.empty()) return fail(GdtError::Kind::UnexpectedState);
    if (object_id != objects_.back().object_id) return fail(GdtError::Kind::InvalidGdtStructure);
    Object closed = std::move(objects_.back());
    objects_.pop_back();
    if (!objects_.empty()) {
      objects_.back().content.push_back(Element{std::move(closed)});
      return {};
    }
    if (!current_) return fail(GdtError::Kind::UnexpectedState);
    current_->content.push_back(Element{std::move(closed)});
    state_ = State::InSentence;
    return {};
  }

  State state_ = State::Start;
  std::vector<Sentence> finished_;
  std::optional<Sentence> current_;
  std::vector<Object> objects_;  // innermost last
  std::optional<Field> pending_attribute_;
};

}  // namespace

void append_debug(std::string& out, const Object& object) {
  DebugRecord(out, "Object")
      .field("identifier", object.identifier)
      .field("attribute", object.attribute)
      .field("object_id", object.object_id)
      .field("content", object.content)
      .finish();
}

void append_debug(std::string& out, const Element& element) {
  if (const Field* field = element.field()) {
    append_debug_variant(out, "Field", *field);
  } else {
    append_debug_variant(out, "Object", *element.object());
  }
}

void append_debug(std::string& out, const Sentence& sentence) {
  DebugRecord(out, "Sentence")
      .field("sentence_type", sentence.sentence_type)
      .field("content", sentence.content)
      .finish();
}

std::expected<std::vector<Sentence>, GdtError> build_sentences(std::vector<FieldLine> lines) {
  SentenceParser parser;
  for (FieldLine& line : lines) {
    if (auto fed = parser.feed(std::move(line.field)); !fed) {
      return std::unexpected(std::move(fed.error()));
    }
  }
  return std::move(parser).finish();
}

std::expected<std::vector<Sentence>, GdtError> parse_gdt_file(const std::filesystem::path& path) {
  auto lines = read_field_lines(path);
  if (!lines) return std::unexpected(std::move(lines.error()));
  return build_sentences(std::move(*lines));
}

std::expected<std::vector<Sentence>, GdtError> parse_gdt_bytes(std::string_view bytes) {
  auto lines = read_field_lines_from_bytes(bytes);
  if (!lines) return std::unexpected(std::move(lines.error()));
  return build_sentences(std::move(*lines));
}

}  // namespace viduvorori
