#pragma once

#include <stdexcept>
#include <string>

namespace tevano {

// A file without a readable version resource.
class VersionLookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The installed version: the running executable's product version up to its first "+"
// (the rest is a build number). Throws VersionLookupError when there is no version resource.
std::string readInstalledVersion();

// The product version text of a file's version resource, as UTF-8.
// Throws VersionLookupError when the file has no version resource or no product version.
std::string readProductVersion(const std::wstring& path);

}  // namespace tevano
