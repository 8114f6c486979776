#pragma once

#include <QPointer>
#include <QQuickView>
#include <memory>

#include "app/app_startup.h"
#include "app/view/shell/app_shell.h"
#include "base/async/task.h"

namespace tevano {

// The texts of the screen that shows when start-up failed.
struct StartUpFailureTexts {
  static constexpr const char* kTitle = "Uygulama başlatılamadı";
  static constexpr const char* kText =
      "Sunucu ayarları, bağlantı veya kayıtlı veriler hazırlanamadı. Uygulamayı yeniden "
      "başlatın; sorun sürerse destek ekibine başvurun.";
};

// What a start-up put into the view: the root app and its screens, or neither when it failed.
struct LaunchedApp {
  std::shared_ptr<OrvanelClientApp> app;
  std::shared_ptr<AppView> view;
};

// Start-up, then the root app in the view. A failing step leaves one debug line naming it and
// the start-up failure screen in the view, so the window still comes up and says so.
Task<LaunchedApp> launchApp(AppFacilities facilities, QPointer<QQuickView> view);

// Puts the start-up failure screen into the view.
void showStartUpFailure(QQuickView* view);

}  // namespace tevano
