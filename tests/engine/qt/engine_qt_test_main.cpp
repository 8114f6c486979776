#include <gtest/gtest.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>

// The windows draw offscreen with the software scene graph, on the test's own main thread.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  QGuiApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
