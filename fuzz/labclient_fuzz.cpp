// Feeds one input to every decoder of the lab service's replies and checks what they give back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "labclient/body_text.hpp"
#include "labclient/lab_client.hpp"
#include "labclient/wire_models.hpp"
#include "support/utf8.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace viduvorori;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto uuid = Uuid::parse(input)) {
    std::string canonical = uuid->to_string();
    check(canonical.size() == 36);
    check(Uuid::parse(canonical) == uuid);
  }

  if (auto info = decode_sample_info(input)) {
    (void)debug_form(*info);
  } else {
    (void)debug_form(info.error());
  }

  if (auto entity = decode_get_sample_number_pdf_error(input)) {
    if (const auto* unknown = std::get_if<UnknownValue>(&*entity)) {
      // The kept text is itself one JSON value that reads back the same.
      auto again = decode_get_sample_number_pdf_error(unknown->json);
      check(again.has_value() && *again == *entity);
    }
    check(decode_post_sample_number_error(input).has_value());
  } else {
    check(!decode_post_sample_number_error(input).has_value());
  }

  std::string text = decode_body_text(input, "text/plain");
  check(is_valid_utf8(text));
  check(is_valid_utf8(decode_body_text(input, "text/plain; charset=iso-8859-15")));
  std::string encoded = form_encode(input);
  check(encoded.size() >= input.size());
  return 0;
}
