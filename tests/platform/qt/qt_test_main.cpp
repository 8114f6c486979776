#include <gtest/gtest.h>
#include <QCoreApplication>

// Qt's network and timer classes need an application object on the main thread.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName("TevanoTests");
  QCoreApplication::setApplicationName("tevano_platform_qt_tests");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
