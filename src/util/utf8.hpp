#pragma once
// The pieces that quoting text needs in both formats that write it (JSON strings in the files,
// quoted values in log lines).

#include <cstddef>
#include <string_view>

namespace quorvel::util {

// Length of the valid UTF-8 sequence at the start of `text` and its code point in `codePoint`;
// 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates and values beyond
// U+10FFFF included).
std::size_t DecodeUtf8(std::string_view text, char32_t& codePoint);

// The backslash escape both formats use for `c` (\" \\ \n \r \t \b \f), or empty.
std::string_view CommonEscape(unsigned char c);

}  // namespace quorvel::util
