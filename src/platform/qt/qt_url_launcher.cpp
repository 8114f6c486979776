/*
 * Opens a link on the desktop through QDesktopServices once refusal has passed it. A refused link
 * and one the desktop declines both become a failed task carrying UrlLaunchError, so callers see
 * one error type for either.
 */
#include "platform/qt/qt_url_launcher.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>
#include <exception>

namespace tevano {

std::string QtUrlLauncher::refusal(const std::string& url) {
  if (url.empty()) return "empty link";
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.isRelative()) return "malformed link";
  const QString scheme = parsed.scheme().toLower();
  if (scheme != "http" && scheme != "https") return "not an http or https link";
  // A link such as "http:path" parses as absolute with an http scheme but no host, so this check
  // is still needed after the scheme test.
  if (parsed.host().isEmpty()) return "link without a host";
  return "";
}

Task<void> QtUrlLauncher::open(std::string url) {
  // The link itself is not logged: a download link may carry a signature.
  if (auto reason = refusal(url); !reason.empty()) {
    return Task<void>::failure(std::make_exception_ptr(UrlLaunchError("refused: " + reason)));
  }
  if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode))) {
    return Task<void>::failure(
        std::make_exception_ptr(UrlLaunchError("the desktop did not open the link")));
  }
  return Task<void>::ready();
}

}  // namespace tevano
