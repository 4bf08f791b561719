#pragma once
// Text from outside (the lab service's replies, GDT files) as it goes into a log line outside
// the debug forms: a line feed, an escape sequence or the like in a patient's name cannot
// forge log lines or steer the terminal that shows the log.

#include <string>
#include <string_view>

namespace viduvorori {

// `text` with its control characters (U+0000-U+001F, U+007F-U+009F) and the line and
// paragraph separators (U+2028, U+2029) written as the debug form writes them (`\n`, `\r`,
// `\t`, `\0`, else `\u{1b}`), and bytes that are not UTF-8 as `\xHH`. Everything else,
// quotes and backslashes included, stays as it is: ordinary names read as before.
std::string log_text(std::string_view text);

}  // namespace viduvorori
