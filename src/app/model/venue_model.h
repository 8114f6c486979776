#pragma once

#include <string>

#include "base/json.h"

namespace tevano {

// The registered branch; its toJson form is what the device stores.
struct Venue {
  std::string code;
  std::string userId;
  std::string branchId;
  std::string branchName;
  std::string planId;
  std::string planName;
  bool canChangePlaylistSongs = false;

  // Every key has a default; only a value of another kind fails.
  static Venue fromJson(const Json& json);
  Json toJson() const;
};

}  // namespace tevano
