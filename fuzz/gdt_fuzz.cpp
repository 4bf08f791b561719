// Arbitrary bytes as a GDT file: decoding, lines, structure and the patient extraction
// must answer with a result or an error, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gdt/gdt.hpp"
#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace {

// Formats every record (so the debug forms run) and drops it.
class DiscardSink final : public viduvorori::LogSink {
 public:
  void write(const viduvorori::LogRecord& record) noexcept override {
    bytes_ += record.message.size();
  }

 private:
  std::size_t bytes_ = 0;
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace viduvorori;
  static DiscardSink sink;
  static const bool installed = (install_logger(&sink, LevelFilter::Trace), true);
  (void)installed;

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string decoded = decode_latin9(bytes);
  check(is_valid_utf8(decoded));
  (void)parse_line(decoded);

  const CompleteOrder complete = [](PatientData patient) {
    (void)debug_form(patient.patient_number);
    return Outcome::Finished;
  };

  auto lines = read_field_lines_from_bytes(bytes);
  auto sentences = parse_gdt_bytes(bytes);
  if (!lines) {
    // A bad line wins over any structural fault.
    check(!sentences && sentences.error() == lines.error());
    return 0;
  }
  for (const FieldLine& line : *lines) {
    check(line.length <= 999 && line.field.identifier.size() == 4);
    (void)parse_birthday(line.field.content);
  }
  if (sentences) {
    (void)debug_form(*sentences);
    check(handle_sentences(*sentences, complete) == Outcome::Finished);
  } else {
    (void)debug_form(sentences.error());
  }
  check(handle_field_lines(*lines, complete) == Outcome::Finished);
  return 0;
}
