#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/services/app_release_service.h"
#include "base/async/task.h"
#include "base/time/duration.h"

namespace tevano {

inline const std::string kRegisterRoute = "/register";
inline const std::string kMaintenanceRoute = "/maintenance";
inline const std::string kPlayerRoute = "/player";

// The place a mounted navigator gives for what is shown over its screens: the update dialogs
// and the snack bar beneath them. The view implements it; the root app only calls it.
class NavigatorContext {
 public:
  virtual ~NavigatorContext() = default;

  // False once the navigator has left the screen; its dialogs must not be opened then.
  virtual bool mounted() const = 0;
  // Completes when the dialog has closed, whatever closed it.
  virtual Task<void> showOptionalUpdateDialog(AppReleaseInfo release,
                                              std::function<Task<void>()> onDismissForever) = 0;
  // Completes only when the dialog closes, which it never does by itself.
  virtual Task<void> showMandatoryUpdateDialog(AppReleaseInfo release) = 0;
  virtual void showSnackBar(std::string text, Duration duration) = 0;
};

// Names one navigator: whoever builds it attaches its context while it is mounted.
class NavigatorKey {
 public:
  explicit NavigatorKey(std::string debugLabel = {}) : debugLabel_(std::move(debugLabel)) {}

  // Null when no navigator holds the key or it is no longer mounted.
  std::shared_ptr<NavigatorContext> currentContext() const {
    auto context = context_.lock();
    return context && context->mounted() ? context : nullptr;
  }
  // The key does not own the context: it goes with its navigator.
  void attach(const std::shared_ptr<NavigatorContext>& context) { context_ = context; }
  void detach() { context_.reset(); }

  const std::string& debugLabel() const { return debugLabel_; }

 private:
  std::string debugLabel_;
  std::weak_ptr<NavigatorContext> context_;
};

// The router's root navigator, made on first use.
NavigatorKey& rootNavigatorKey();

}  // namespace tevano
