#pragma once

#include <string>
#include <vector>

namespace tevano::engine {

// The engine's name for its asset folder inside the installation's data folder.
inline constexpr char kAssetFolderName[] = "app_assets";

// Where an installed app lives and the arguments for its entry point: the same project as on
// Windows, with UTF-8 paths and "/" separators. Relative paths are resolved by the engine
// against the executable's folder.
struct EngineProject {
  EngineProject() = default;
  // dataFolder holds the asset folder and the app library.
  explicit EngineProject(const std::string& dataFolder)
      : assetFolderPath(dataFolder + "/" + kAssetFolderName),
        appLibraryPath(dataFolder + "/app.so") {}

  std::string assetFolderPath;
  std::string appLibraryPath;
  // Texts handed to the app's entry point.
  std::vector<std::string> entrypointArguments;
};

}  // namespace tevano::engine
