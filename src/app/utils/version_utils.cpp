/*
 * Compares dotted version strings number by number. versionParts splits each string at the dots
 * into one integer per piece, and compareVersions walks both lists together.
 */
#include "app/utils/version_utils.h"

#include <cstdint>
#include <vector>

#include "app/utils/number_utils.h"

namespace tevano {

namespace {

std::vector<std::int64_t> versionParts(std::string_view version) {
  std::vector<std::int64_t> parts;
  for (;;) {
    const auto dot = version.find('.');
    parts.push_back(parseInteger(version.substr(0, dot)).value_or(0));
    if (dot == std::string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  const auto x = versionParts(a);
  const auto y = versionParts(b);
  // The loop runs to the end of the longer list and treats missing parts as 0. The first unequal
  // part decides the result, so 1.10 is higher than 1.9.
  for (std::size_t i = 0; i < x.size() || i < y.size(); ++i) {
    const std::int64_t left = i < x.size() ? x[i] : 0;
    const std::int64_t right = i < y.size() ? y[i] : 0;
    if (left < right) return -1;
    if (left > right) return 1;
  }
  return 0;
}

}  // namespace tevano
