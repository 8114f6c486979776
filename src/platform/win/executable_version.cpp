/*
 * Finds the running executable's path, reads its version resource, takes the ProductVersion string
 * from the string table that the first translation names, converts it from UTF-16 to UTF-8 and
 * hands it to versionFromProductVersion. A path that cannot be found, a missing or unreadable
 * resource, or a missing product version throws VersionLookupError.
 */
#include "platform/win/executable_version.h"

#include "platform/product_version.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace tevano {
namespace {

std::string utf8(const wchar_t* text, size_t length) {
  if (length == 0) return {};
  // The first call has no buffer and only measures the UTF-8 byte count; the second fills a string
  // of exactly that size.
  int size =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), result.data(), size, nullptr,
                      nullptr);
  return result;
}

std::wstring modulePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) throw VersionLookupError("the executable's path is unknown");
    // A length equal to the buffer size means the path was cut short, so the buffer doubles and
    // the call repeats: 260, then 520, then 1040 characters.
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string readProductVersion(const std::wstring& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) throw VersionLookupError("no version resource");
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
    throw VersionLookupError("the version resource cannot be read");
  }

  // The string table named by the first translation; US English, Windows Latin-1 without one.
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation translation{0x0409, 1252};
  void* value = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) &&
      length >= sizeof(Translation)) {
    // Only the first translation entry is read; any further ones are ignored.
    translation = *static_cast<const Translation*>(value);
  }
  wchar_t query[64];
  // For example, language 0x0409 and code page 1252 give \StringFileInfo\040904e4\ProductVersion.
  std::swprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", translation.language,
                translation.codePage);
  if (!VerQueryValueW(block.data(), query, &value, &length)) {
    throw VersionLookupError("no product version");
  }
  // The length counts characters and, for most writers, the terminator.
  const auto* text = static_cast<const wchar_t*>(value);
  size_t characters = 0;
  while (characters < length && text[characters] != L'\0') ++characters;
  return utf8(text, characters);
}

std::string readInstalledVersion() {
  return versionFromProductVersion(readProductVersion(modulePath()));
}

}  // namespace tevano
