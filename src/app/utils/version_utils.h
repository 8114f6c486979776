#pragma once

#include <string_view>

namespace tevano {

// -1 when a is lower than b, 1 when higher, 0 when equal. Versions are "."-separated
// integer parts; a part that is no integer counts as 0 and missing parts count as 0,
// so 1.2 equals 1.2.0 and 1.2-beta compares as 1.0.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace tevano
