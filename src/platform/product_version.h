#pragma once

#include <string>
#include <string_view>

namespace tevano {

// The installed version of a product version text: the text before the first "+" (the rest
// is a build number), or the whole text without one. "+7" and "" give "". The same rule on
// every platform.
inline std::string versionFromProductVersion(std::string_view productVersion) {
  return std::string(productVersion.substr(0, productVersion.find('+')));
}

}  // namespace tevano
