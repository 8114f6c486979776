#pragma once

#include <string>

#include "platform/url_launcher.h"

namespace tevano {

// UrlLauncher on QDesktopServices. Only absolute http and https links with a host are opened;
// anything else is refused before the desktop is asked. Needs a QGuiApplication, unless a
// handler for the scheme is registered with QDesktopServices::setUrlHandler.
class QtUrlLauncher final : public UrlLauncher {
 public:
  Task<void> open(std::string url) override;

  // The reason a link is refused, or "" when it may be opened.
  static std::string refusal(const std::string& url);
};

}  // namespace tevano
