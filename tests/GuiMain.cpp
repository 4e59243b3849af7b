// Test main for window tests: the offscreen platform, one application object, then the tests.
#include "Application.h"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    Pemla::PrepareApplication(); // the font and style the program runs with
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
