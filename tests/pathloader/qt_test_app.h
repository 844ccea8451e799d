#pragma once
// A QApplication for the dialog tests, with the agent's main-thread queue on its event loop.

#include "common/mainthread.h"
#include "gui/qt_dispatcher.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace quillor::test {

inline QApplication& TestApp()
{
    static int argc = 1;
    static char name[] = "quillor-tests";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    static TQtDispatcher dispatcher; // the agent's own main-thread queue
    static const bool kInstalled = (TMainThread::Install(&dispatcher), true);
    (void)kInstalled;
    return app;
}

// Runs the event loop until the condition holds (or a generous limit passes); returns it.
inline bool ProcessUntil(const std::function<bool()>& condition, int limitMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return condition();
}

} // namespace quillor::test
