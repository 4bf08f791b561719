#pragma once
// Text on the wire, for the request pipeline (lab_client.cpp): the sample id in a request's
// path, and a reply's body as text.

#include <string>
#include <string_view>

namespace viduvorori {

// HTML form encoding, byte by byte: ASCII letters, digits and *-._ kept, space as "+",
// every other byte as %XX (upper-case hex).
std::string form_encode(std::string_view text);

// The body as text: decoded by the charset of the content type (UTF-8 when none; also
// US-ASCII, ISO-8859-1, ISO-8859-15 and windows-1252; unknown charsets as UTF-8), bytes that
// do not decode becoming U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace viduvorori
