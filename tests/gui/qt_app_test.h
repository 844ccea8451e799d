#pragma once
// The base of the GUI test suites: the first suite that runs makes the QApplication (one per
// process), and it stays for the rest of the run.

#include <QApplication>
#include <gtest/gtest.h>

namespace quillor::test {

class TQtAppTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "gui_tests";
        static char* argv[] = {name, nullptr};
        if (QApplication::instance() == nullptr) {
            new QApplication(argc, argv);
        }
    }
};

} // namespace quillor::test
