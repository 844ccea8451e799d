#include "app/activity_log.h"

#include "app/log_file_platform.h"
#include "app/ui.h"
#include "common/filedescriptor.h"
#include "common/private_files.h"
#include "common/text.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace quillor {

namespace {

std::string DoubledBackslashes(const std::string& path)
{
    std::string result;
    for (const char c : path) {
        result += c;
        if (c == '\\') {
            result += '\\';
        }
    }
    return result;
}

std::string OsErrorText(int error)
{
    return std::strerror(error);
}

std::tm CalendarTimeOf(TDateTime time)
{
    const TDateTimeParts parts = DecodeDateTime(time);
    std::tm tm {};
    tm.tm_year = parts.Year - 1900;
    tm.tm_mon = parts.Month - 1;
    tm.tm_mday = parts.Day;
    tm.tm_hour = parts.Hour;
    tm.tm_min = parts.Minute;
    tm.tm_sec = parts.Second;
    tm.tm_isdst = -1;
    return tm;
}

} // namespace

std::string LocaleLongTime(TDateTime time)
{
    return UserLocaleTime(CalendarTimeOf(time));
}

std::string LocaleShortDate(TDateTime time)
{
    return UserLocaleDate(CalendarTimeOf(time));
}

std::string WithoutLineBreaks(const std::string& message)
{
    std::string result;
    result.reserve(message.size());
    for (const char c : message) {
        if (c != '\r' && c != '\n') {
            result += c;
        }
    }
    return result;
}

std::string LogFileEntry(const std::string& message, TDateTime time)
{
    const TDateTimeParts parts = DecodeDateTime(time);
    const bool midnight
        = parts.Hour == 0 && parts.Minute == 0 && parts.Second == 0 && parts.Millisecond == 0;
    return FormatDateTime(midnight ? "dd.mm.yyyy" : "dd.mm.yyyy h:mm:ss", time) + " " + message;
}

std::filesystem::path TLogFileWriter::FileFor(TDateTime time) const
{
    return m_folder / (FormatDateTime("dd.mm.yyyy", time) + ".txt");
}

void TLogFileWriter::WriteLogIntoFile(const std::string& message, TDateTime time) const
{
    std::error_code ec;
    if (!std::filesystem::is_directory(m_folder, ec)) {
        // Error lines may quote what was sent: the folder and its files are the user's alone.
        CreatePrivateFolders(m_folder, ec);
        if (ec || !std::filesystem::is_directory(m_folder)) {
            const std::string os = ec ? ec.message() : OsErrorText(ENOTDIR);
            throw ELogFileError("не создана директория " + DoubledBackslashes(m_folder.string())
                    + "; \"" + os + "\"",
                os);
        }
    }
    const std::filesystem::path file = FileFor(time);
    TFileDescriptor handle;
    if (std::filesystem::exists(file, ec)) {
        handle = OpenExistingForUpdate(file);
        if (!handle.Valid()) {
            const int error = errno;
            throw ELogFileError("не открыт файл", OsErrorText(error));
        }
    } else {
        handle = CreatePrivateFile(file, O_RDWR);
        if (!handle.Valid()) {
            const int error = errno;
            throw ELogFileError("не создан файл", OsErrorText(error));
        }
    }
    const std::string bytes = Utf8ToUtf16le(LogFileEntry(message, time) + "\r\n");
    if (::lseek(handle.get(), 0, SEEK_END) < 0) {
        const int error = errno;
        throw ELogFileError("не записаны данные", OsErrorText(error));
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(handle.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            throw ELogFileError("не записаны данные", OsErrorText(error));
        }
        written += static_cast<std::size_t>(n);
    }
}

TActivityLog::TActivityLog(IShellUI* view, std::filesystem::path logFolder, TClock clock)
    : m_view(view)
    , m_file(std::move(logFolder))
    , m_clock(std::move(clock))
{
}

void TActivityLog::ProcessMessageWriteLog(unsigned kind, const std::string& message)
{
    WriteLogIntoForm(message, kind);
}

void TActivityLog::WriteAfterLoop(unsigned kind, const std::string& message)
{
    // Never the view: it belongs to the main thread, which may be taking it down right now.
    static std::mutex afterLoop;
    std::lock_guard lock(afterLoop);
    const TDateTime now = m_clock();
    WriteLogLineToStderr(
        LocaleLongTime(now) + " " + LocaleShortDate(now), WithoutLineBreaks(message), kind);
    if (kind == lkError) {
        try {
            m_file.WriteLogIntoFile(message, now);
        } catch (const ELogFileError&) {
            // Nobody is left to be told.
        }
    }
}

void TActivityLog::WriteLogIntoForm(const std::string& message, unsigned kind)
{
    const TDateTime now = m_clock();
    Show(LocaleLongTime(now) + " " + LocaleShortDate(now), WithoutLineBreaks(message), kind);
    if (kind != lkError) {
        return;
    }
    try {
        m_file.WriteLogIntoFile(message, now);
    } catch (const ELogFileError& e) {
        // Shown only: a file that cannot be written must not start a chain of further attempts.
        const std::string report = "не удалось записать сведения об ошибке (причина: "
            + ToLowerUtf8(e.what()) + " " + LocaleShortDate(now) + ".txt" + " в директории "
            + DoubledBackslashes(m_file.Folder().string()) + "; \"" + e.OsError + "\")";
        Show(LocaleLongTime(now) + " " + LocaleShortDate(now), WithoutLineBreaks(report), lkError);
    }
}

void TActivityLog::Show(const std::string& stamp, const std::string& message, unsigned kind)
{
    if (m_view != nullptr) {
        m_view->AddLogLine(stamp, message, kind);
    } else {
        WriteLogLineToStderr(stamp, message, kind);
    }
}

} // namespace quillor
