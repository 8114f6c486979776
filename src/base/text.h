#pragma once

#include <string_view>

namespace tevano {

// Text without leading and trailing white space: ASCII blanks and the Unicode spaces that a
// typed or pasted text may bring (no-break space, the byte-order mark, ...), in UTF-8.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace tevano
