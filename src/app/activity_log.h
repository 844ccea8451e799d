#pragma once
// The activity log of the main window: window lines (newest first, coloured by kind) and the
// daily error file Logs/dd.mm.yyyy.txt (UTF-16LE, CR LF, no byte-order mark). Main thread only.

#include "app/log.h"
#include "common/datetime.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace quillor {

class IShellUI;

// A failure of the daily file writer; carries the OS error text of the failed call.
class ELogFileError : public std::runtime_error {
public:
    ELogFileError(const std::string& message, std::string osError)
        : std::runtime_error(message)
        , OsError(std::move(osError))
    {
    }
    std::string OsError;
};

// Appends error entries to the day's file in a folder (normally <executable's folder>/Logs).
class TLogFileWriter {
public:
    explicit TLogFileWriter(std::filesystem::path folder)
        : m_folder(std::move(folder))
    {
    }
    const std::filesystem::path& Folder() const { return m_folder; }
    // The file for a time: folder/dd.mm.yyyy.txt.
    std::filesystem::path FileFor(TDateTime time) const;
    // Appends "dd.mm.yyyy h:mm:ss message CR LF" (no time at exactly midnight); throws
    // ELogFileError.
    void WriteLogIntoFile(const std::string& message, TDateTime time) const;

private:
    std::filesystem::path m_folder;
};

// The entry text for one line of the daily file (without CR LF).
std::string LogFileEntry(const std::string& message, TDateTime time);
// The user's locale formats used in the window ("long time" and "short date").
std::string LocaleLongTime(TDateTime time);
std::string LocaleShortDate(TDateTime time);
// The message as shown in the window: every CR and LF removed.
std::string WithoutLineBreaks(const std::string& message);

class TActivityLog final : public ILogSink {
public:
    using TClock = std::function<TDateTime()>;
    TActivityLog(IShellUI* view, std::filesystem::path logFolder, TClock clock = NowLocal);

    // WM_WRITE_LOG's handler.
    void ProcessMessageWriteLog(unsigned kind, const std::string& message) override;
    void WriteAfterLoop(unsigned kind, const std::string& message) override;
    void WriteLogIntoForm(const std::string& message, unsigned kind);
    // After the message loop has ended the view is gone: lines then reach standard error only.
    void DetachView() { m_view = nullptr; }

private:
    IShellUI* m_view;
    TLogFileWriter m_file;
    TClock m_clock;
    void Show(const std::string& stamp, const std::string& message, unsigned kind);
};

} // namespace quillor
