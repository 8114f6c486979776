#include <gtest/gtest.h>
#include <QCoreApplication>

// The backend clients against the local emulators, on the Qt loop of the main thread.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName("TevanoTests");
  QCoreApplication::setApplicationName("tevano_platform_backend_tests");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
