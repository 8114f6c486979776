// The resources of the built Tevano.exe, read back from the file.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "host_test_support.h"

namespace tevano::host {
namespace {

// The built program next to the test executable, which these tests read as a file.
std::wstring ProgramPath() {
  return testing::ExecutableDirectory() + L"\\Tevano.exe";
}

// One node of a version block: key, value and children.
struct VersionNode {
  std::wstring key;
  // Points into the block given to ParseVersionNode, so it is valid only while that block lives.
  const BYTE* value = nullptr;
  // Counted in wchar_t units when type is 1 and in bytes otherwise, as ParseVersionNode reads it.
  WORD valueLength = 0;
  WORD type = 0;
  std::vector<VersionNode> children;
};

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
size_t Align4(size_t offset) {
  return (offset + 3) & ~size_t{3};
}

// Reads the header WORDs for total length, value length and type, then the null-terminated UTF-16
// key at byte 6. Children fill the rest of the total length. For the 15-character root key
// VS_VERSION_INFO, the value starts at Align4(6 + 16 * 2) = Align4(38) = 40.
VersionNode ParseVersionNode(const BYTE* data) {
  VersionNode node;
  WORD length = *reinterpret_cast<const WORD*>(data);
  node.valueLength = *reinterpret_cast<const WORD*>(data + 2);
  node.type = *reinterpret_cast<const WORD*>(data + 4);
  node.key = reinterpret_cast<const wchar_t*>(data + 6);
  size_t offset = Align4(6 + (node.key.size() + 1) * sizeof(wchar_t));
  node.value = data + offset;
  offset =
      Align4(offset + (node.type == 1 ? node.valueLength * sizeof(wchar_t) : node.valueLength));
  while (offset < length) {
    WORD childLength = *reinterpret_cast<const WORD*>(data + offset);
    // A zero child length would never advance offset, so parsing stops there.
    if (childLength == 0) break;
    node.children.push_back(ParseVersionNode(data + offset));
    offset = Align4(offset + childLength);
  }
  return node;
}

// Returns the first child whose key matches ignoring case, or nullptr.
const VersionNode* Child(const VersionNode& node, const std::wstring& key) {
  for (const auto& child : node.children) {
    if (_wcsicmp(child.key.c_str(), key.c_str()) == 0) return &child;
  }
  return nullptr;
}

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded as a data file and image resource, so its resources can be read without running the
    // program.
    module_ = LoadLibraryExW(ProgramPath().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // Returns the raw bytes of one resource, or an empty string when it is absent; the size checks
  // in the tests then fail.
  std::string Resource(LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(module_, name, type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    return std::string(static_cast<const char*>(LockResource(loaded)),
                       SizeofResource(module_, found));
  }

  HMODULE module_ = nullptr;
};

TEST_F(ResourcesTest, VersionBlockHasExactlyTheProgramsEntries) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(ProgramPath().c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(ProgramPath().c_str(), 0, size, block.data()));

  VersionNode root = ParseVersionNode(block.data());
  EXPECT_EQ(root.key, L"VS_VERSION_INFO");
  // The root value must be exactly one VS_FIXEDFILEINFO before it is read as one.
  ASSERT_EQ(root.valueLength, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = reinterpret_cast<const VS_FIXEDFILEINFO*>(root.value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 2));  // 2.1
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 1));  // .1.0
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(1, 2));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 1));
  // No flag may be set within the mask.
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u);
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const VersionNode* strings = Child(root, L"StringFileInfo");
  ASSERT_NE(strings, nullptr);
  // Exactly one string table.
  ASSERT_EQ(strings->children.size(), 1u);
  EXPECT_EQ(_wcsicmp(strings->children[0].key.c_str(), L"040904e4"), 0);
  std::map<std::wstring, std::wstring> entries;
  for (const auto& entry : strings->children[0].children) {
    // Each string value is read as null-terminated UTF-16 text inside the block.
    entries[entry.key] = reinterpret_cast<const wchar_t*>(entry.value);
  }
  ASSERT_EQ(entries.count(L"LegalCopyright"), 1u);
  EXPECT_FALSE(entries[L"LegalCopyright"].empty());
  ASSERT_EQ(entries.count(L"CompanyName"), 1u);
  EXPECT_FALSE(entries[L"CompanyName"].empty());
  entries.erase(L"LegalCopyright");
  entries.erase(L"CompanyName");
  std::map<std::wstring, std::wstring> expected = {
      {L"FileDescription", L"Tevano"}, {L"FileVersion", L"2.1.1+0"},
      {L"InternalName", L"Tevano"},    {L"OriginalFilename", L"Tevano.exe"},
      {L"ProductName", L"Tevano"},     {L"ProductVersion", L"2.1.1+0"},
  };
  EXPECT_TRUE(entries == expected);

  const VersionNode* variables = Child(root, L"VarFileInfo");
  ASSERT_NE(variables, nullptr);
  const VersionNode* translation = Child(*variables, L"Translation");
  ASSERT_NE(translation, nullptr);
  // Four bytes: one language word followed by one code page word.
  ASSERT_EQ(translation->valueLength, 4u);
  const auto* words = reinterpret_cast<const WORD*>(translation->value);
  EXPECT_EQ(words[0], 0x0409);
  EXPECT_EQ(words[1], 1252);
}

TEST_F(ResourcesTest, IconGroup101HoldsSixThirtyTwoBitSizes) {
  std::string group = Resource(MAKEINTRESOURCEW(101), RT_GROUP_ICON);
  // A group needs at least its 6-byte header of reserved, type and count words.
  ASSERT_GE(group.size(), 6u);
  const auto* header = reinterpret_cast<const WORD*>(group.data());
  EXPECT_EQ(header[1], 1);  // icons, not cursors
  ASSERT_EQ(header[2], 6);
  // Six directory entries of 14 bytes each follow the header.
  ASSERT_EQ(group.size(), 6u + 6u * 14u);
  std::vector<int> sizes;
  for (int i = 0; i < 6; ++i) {
    const auto* entry = reinterpret_cast<const BYTE*>(group.data() + 6 + i * 14);
    // A width or height byte of 0 stands for 256.
    int width = entry[0] == 0 ? 256 : entry[0];
    int height = entry[1] == 0 ? 256 : entry[1];
    EXPECT_EQ(width, height);
    // The bit count sits at byte 6 of each entry.
    WORD bitCount = *reinterpret_cast<const WORD*>(entry + 6);
    EXPECT_EQ(bitCount, 32) << width;
    sizes.push_back(width);
  }
  // Any order, but exactly these six sizes.
  EXPECT_THAT(sizes, ::testing::UnorderedElementsAre(256, 128, 64, 48, 32, 16));
}

TEST_F(ResourcesTest, ManifestAsksForAsInvokerPerMonitorV2AndWindows10) {
  // The checks are substring matches, so layout and other attributes around them do not matter.
  std::string manifest = Resource(MAKEINTRESOURCEW(1), RT_MANIFEST);
  EXPECT_THAT(manifest, ::testing::HasSubstr("level=\"asInvoker\""));
  EXPECT_THAT(manifest, ::testing::HasSubstr("uiAccess=\"false\""));
  EXPECT_THAT(manifest, ::testing::HasSubstr(">PerMonitorV2</dpiAwareness>"));
  EXPECT_THAT(manifest,
              ::testing::HasSubstr("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"));
}

}  // namespace
}  // namespace tevano::host
