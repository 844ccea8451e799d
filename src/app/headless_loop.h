#pragma once
// The main thread's loop of the headless agent: a plain queue of work on Linux; on Windows the
// window message loop (common/message_loop_windows.h), so that work handed over and the main
// window's messages take the same way as in a desktop program.

#include "common/mainthread.h"

#include <memory>

namespace quillor {

class THeadlessLoop {
public:
    THeadlessLoop(); // on the thread that will run it
    ~THeadlessLoop();
    THeadlessLoop(const THeadlessLoop&) = delete;
    THeadlessLoop& operator=(const THeadlessLoop&) = delete;

    IMainThreadDispatcher& Dispatcher();
    // Runs until Quit(); returns the code passed to it.
    int Run();
    // From any thread.
    void Quit(int code);

private:
    struct TImpl;
    std::unique_ptr<TImpl> m_impl;
};

} // namespace quillor
