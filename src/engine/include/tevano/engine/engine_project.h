#pragma once

#include <string>
#include <vector>

namespace tevano::engine {

// The engine's name for its asset folder inside the installation's data folder.
inline constexpr wchar_t kAssetFolderName[] = L"app_assets";

// Where an installed app lives, relative to the executable, and the arguments for its entry
// point. The engine resolves the relative paths itself; the project keeps them as given.
struct EngineProject {
  EngineProject() = default;
  // dataFolder holds the asset folder, the ICU data file and the app library.
  explicit EngineProject(const std::wstring& dataFolder)
      : assetFolderPath(dataFolder + L"\\" + kAssetFolderName),
        icuDataPath(dataFolder + L"\\icudtl.dat"),
        appLibraryPath(dataFolder + L"\\app.so") {}

  std::wstring assetFolderPath;
  std::wstring icuDataPath;
  std::wstring appLibraryPath;
  // UTF-8 texts handed to the app's entry point.
  std::vector<std::string> entrypointArguments;
};

}  // namespace tevano::engine
