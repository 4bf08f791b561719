#pragma once
// UTF-8 texts to and from the UTF-16 of the Windows API. The conversion is lossless both
// ways: a byte that is not part of valid UTF-8 travels as the lone surrogate U+DC80..U+DCFF,
// and a lone surrogate from the system comes back as that byte (U+DC80..U+DCFF) or in the
// generalised UTF-8 form; neither is valid UTF-8, so such a text reads as "not Unicode".

#include <string>
#include <string_view>

namespace viduvorori {

std::wstring to_wide(std::string_view text);

std::string from_wide(std::wstring_view text);

}  // namespace viduvorori
