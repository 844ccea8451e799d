#pragma once
// A kernel handle (file, process, pipe) closed on every path, and writing a whole buffer to a
// file handle: what the Windows files, private files and the starter share.

#include <string_view>
#include <windows.h>

namespace quillor {

// Handles are not inherited by programs we start unless asked for, so no flag is needed here.
class THandle {
public:
    explicit THandle(HANDLE handle = nullptr)
        : m_handle(handle)
    {
    }
    ~THandle() { reset(); }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;

    HANDLE get() const { return m_handle; }
    bool Valid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
    void reset(HANDLE handle = nullptr)
    {
        if (Valid()) {
            CloseHandle(m_handle);
        }
        m_handle = handle;
    }
    // Closes now and says whether the close succeeded (a write may report its failure here).
    bool Close()
    {
        const bool closed = CloseHandle(m_handle) != 0;
        m_handle = nullptr;
        return closed;
    }

private:
    HANDLE m_handle;
};

// Writes all of the bytes, in pieces WriteFile takes; false on the first failure.
bool WriteAll(HANDLE file, std::string_view bytes);

} // namespace quillor
