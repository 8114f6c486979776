#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "app/view/shell/app_shell.h"
#include "platform/qt/qt_event_loop.h"

// The screens draw offscreen with the software scene graph, on the app's loop over Qt's.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  tevano::AppView::prepareStyle();
  tevano::QtEventLoop loop;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
