#include <gtest/gtest.h>
#include <QByteArray>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>

#include "app/view/player_page/player_page_state.h"

// The screens draw offscreen with the software scene graph, on the test's own main thread.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  QGuiApplication app(argc, argv);
  tevano::PlayerPageState::registerQmlTypes();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
