// Sentences and objects: the four-state parser over the field lines.

#include "gdt/field_line_reader.hpp"
#include "gdt/gdt.hpp"
#include "support/debug_form.hpp"
#include "support/memory_advice.hpp"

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

// How many items each sentence and object will hold, in the order they open, counted from
// the identifiers alone: each container's vector is sized once and never grows. The counts
// are only room to reserve; a broken structure is found by the parser. Every line adds to
// one count at most, so together they never exceed the number of lines.
class ItemCounter {
 public:
  void count(std::string_view identifier) {
    if (identifier == kSentenceStart) {
      open();
    } else if (identifier == kSentenceEnd || identifier == kObjectEnd) {
      if (!open_.empty()) open_.pop_back();
    } else if (identifier == kObjectStart) {
      add_item();
      open();
    } else if (!is_attribute(identifier)) {
      add_item();  // an attribute line becomes part of the object that follows it
    }
  }

  std::vector<std::size_t> take() && { return std::move(counts_); }

 private:
  void open() {
    open_.push_back(counts_.size());
    counts_.push_back(0);
  }
  void add_item() {
    if (!open_.empty()) ++counts_[open_.back()];
  }

  std::vector<std::size_t> counts_;
  std::vector<std::size_t> open_;  // indices into counts_, innermost last
};

class SentenceParser {
 public:
  // `item_counts`: room for the items of each sentence and object, in the order they open.
  explicit SentenceParser(std::vector<std::size_t> item_counts)
      : item_counts_(std::move(item_counts)) {}

  std::expected<void, GdtError> feed(Field&& field) {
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

  std::expected<void, GdtError> in_start(Field&& field) {
    if (field.identifier != kSentenceStart) return fail(GdtError::Kind::InvalidGdtStructure);
    current_ = Sentence{std::move(field.content), {}};
    reserve_items(current_->content);
    state_ = State::InSentence;
    return {};
  }

  std::expected<void, GdtError> in_sentence(Field&& field) {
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
    current_->content.emplace_back(std::move(field));
    return {};
  }

  std::expected<void, GdtError> in_attribute_pending(Field&& field) {
    if (field.identifier != kObjectStart) return fail(GdtError::Kind::InvalidGdtStructure);
    return open_object(std::move(field.content));
  }

  std::expected<void, GdtError> in_object(Field&& field) {
    if (field.identifier == kSentenceStart || field.identifier == kSentenceEnd) {
      return fail(GdtError::Kind::InvalidGdtStructure);
    }
    if (is_attribute(field.identifier)) return remember_attribute(std::move(field));
    if (field.identifier == kObjectStart) return open_object(std::move(field.content));
    if (field.identifier == kObjectEnd) return close_object(field.content);
    if (objects_.empty()) return fail(GdtError::Kind::UnexpectedState);
    objects_.back().content.emplace_back(std::move(field));
    return {};
  }

  std::expected<void, GdtError> remember_attribute(Field&& field) {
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
    reserve_items(object.content);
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
      objects_.back().content.emplace_back(std::move(closed));
      return {};
    }
    if (!current_) return fail(GdtError::Kind::UnexpectedState);
    current_->content.emplace_back(std::move(closed));
    state_ = State::InSentence;
    return {};
  }

  // Room for the items of the container that opens now, filled as its lines come.
  void reserve_items(std::vector<Element>& content) {
    const std::size_t count = next_count_ < item_counts_.size() ? item_counts_[next_count_++] : 0;
    content.reserve(count);
    advise_filled_at_once(content.data(), content.capacity() * sizeof(Element));
  }

  State state_ = State::Start;
  std::vector<Sentence> finished_;
  std::optional<Sentence> current_;
  std::vector<Object> objects_;  // innermost last
  std::optional<Field> pending_attribute_;
  std::vector<std::size_t> item_counts_;
  std::size_t next_count_ = 0;
};

}  // namespace

Element::Element(Object object) : value_(std::make_unique<Object>(std::move(object))) {}

Element::Element(const Element& other) {
  if (const Object* object = other.object()) {
    value_ = std::make_unique<Object>(*object);
  } else {
    value_ = *other.field();
  }
}

Element& Element::operator=(const Element& other) {
  if (this != &other) *this = Element(other);
  return *this;
}

Element::~Element() = default;

const Object* Element::object() const {
  const auto* boxed = std::get_if<std::unique_ptr<Object>>(&value_);
  return boxed ? boxed->get() : nullptr;
}

bool operator==(const Element& a, const Element& b) {
  if (a.field() && b.field()) return *a.field() == *b.field();
  if (a.object() && b.object()) return *a.object() == *b.object();
  return false;
}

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
  ItemCounter counter;
  for (const FieldLine& line : lines) counter.count(line.field.identifier);
  SentenceParser parser(std::move(counter).take());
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
  return parse_gdt_bytes(bytes, LineRecords::Logged);
}

std::expected<std::vector<Sentence>, GdtError> parse_gdt_bytes(std::string_view bytes,
                                                               LineRecords records) {
  // Each line goes into the structure as it is read. A structural fault is only remembered,
  // since a bad line later in the file wins over it.
  ItemCounter counter;
  FieldLineReader::for_each_identifier(
      bytes, [&](std::string_view identifier) { counter.count(identifier); });
  SentenceParser parser(std::move(counter).take());
  FieldLineReader reader(bytes, records);
  std::optional<GdtError> structure_error;
  while (auto line = reader.next()) {
    if (!*line) return std::unexpected(std::move(line->error()));
    if (structure_error) continue;
    if (auto fed = parser.feed(std::move((*line)->field)); !fed) structure_error = fed.error();
  }
  if (structure_error) return std::unexpected(std::move(*structure_error));
  return std::move(parser).finish();
}

}  // namespace viduvorori
