#include "common/spawn.h"

#include "common/handle_windows.h"
#include "common/wide_text_windows.h"
#include "common/windows_command_line.h"

#include <condition_variable>
#include <cstdlib>
#include <io.h>
#include <mutex>
#include <sstream>
#include <thread>
#include <windows.h>

// windows.h names SearchPathA so; here it is our option's name.
#undef SearchPath

namespace quillor {

namespace {

std::string SystemMessage(DWORD code)
{
    char* text = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message
        = n != 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
    LocalFree(text);
    while (!message.empty()
        && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message;
}

// An inheritable copy of what the stream is to be (ours, NUL, or a descriptor of ours).
HANDLE InheritableStream(int stream, DWORD ours)
{
    HANDLE source = nullptr;
    if (stream == kNullStream) {
        SECURITY_ATTRIBUTES inherit {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
            &inherit, OPEN_EXISTING, 0, nullptr);
    }
    source = stream == kInheritStream ? GetStdHandle(ours)
                                      : reinterpret_cast<HANDLE>(_get_osfhandle(stream));
    HANDLE copy = nullptr;
    if (source == nullptr || source == INVALID_HANDLE_VALUE
        || !DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
            DUPLICATE_SAME_ACCESS)) {
        return nullptr; // no such stream: the program gets none
    }
    return copy;
}

std::vector<std::wstring> ExecutableExtensions()
{
    std::vector<std::wstring> extensions;
    const char* pathext = std::getenv("PATHEXT");
    std::stringstream list(pathext != nullptr ? pathext : ".COM;.EXE;.BAT;.CMD");
    std::string extension;
    while (std::getline(list, extension, ';')) {
        if (!extension.empty()) {
            extensions.push_back(WideFromUtf8(extension));
        }
    }
    return extensions;
}

bool IsFile(const std::filesystem::path& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The file a name stands for in a folder: as given when it has an extension, else with the
// first of PATHEXT that exists.
std::filesystem::path FindIn(const std::filesystem::path& folder, const std::string& name)
{
    const std::filesystem::path candidate = folder / std::filesystem::path(WideFromUtf8(name));
    if (candidate.has_extension() && IsFile(candidate)) {
        return candidate;
    }
    for (const auto& extension : ExecutableExtensions()) {
        auto withExtension = candidate;
        withExtension += extension;
        if (IsFile(withExtension)) {
            return withExtension;
        }
    }
    return {};
}

} // namespace

bool SpawnProgram(const std::vector<std::string>& argv, const TSpawnOptions& options, pid_t& pid,
    std::string* reason)
{
    const auto fail = [&](const std::string& why) {
        if (reason != nullptr) {
            *reason = (argv.empty() ? std::string() : argv.front() + ": ") + why;
        }
        return false;
    };
    const auto line = WindowsCommandLine(argv);
    if (!line) {
        return fail("Invalid argument");
    }
    // Never CreateProcess's own search, which looks in the working folder first.
    const std::filesystem::path program
        = options.SearchPath && argv.front().find_first_of("/\\:") == std::string::npos
        ? FindOnPath(argv.front())
        : std::filesystem::path(WideFromUtf8(argv.front()));
    if (program.empty()) {
        return fail("No such file or directory");
    }

    THandle streams[3] = {THandle(InheritableStream(options.Stdin, STD_INPUT_HANDLE)),
        THandle(InheritableStream(options.Stdout, STD_OUTPUT_HANDLE)),
        THandle(InheritableStream(options.Stderr, STD_ERROR_HANDLE))};
    // Only these three are inherited, whatever other handles of ours are marked inheritable.
    std::vector<HANDLE> inherited;
    for (const THandle& stream : streams) {
        if (stream.Valid()) {
            inherited.push_back(stream.get());
        }
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributeBuffer(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        return fail(SystemMessage(GetLastError()));
    }
    const bool listed = !inherited.empty()
        && UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
            inherited.data(), inherited.size() * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW startup {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams[0].get();
    startup.StartupInfo.hStdOutput = streams[1].get();
    startup.StartupInfo.hStdError = streams[2].get();
    startup.lpAttributeList = listed ? attributes : nullptr;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    if (options.NewSession) {
        // Its own process group and no console of ours: it outlives us and our window.
        flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    }
    std::wstring commandLine = WideFromUtf8(*line); // CreateProcessW may write into it
    PROCESS_INFORMATION process {};
    const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
        inherited.empty() ? FALSE : TRUE, flags, nullptr, nullptr, &startup.StartupInfo, &process);
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!started) {
        return fail(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                ? "No such file or directory"
                : SystemMessage(error));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    pid = static_cast<pid_t>(process.dwProcessId);
    return true;
}

TProgramResult RunProgram(const std::vector<std::string>& argv, const TRunOptions& options)
{
    TProgramResult result;
    if (argv.empty()) {
        return result;
    }
    HANDLE readRaw = nullptr;
    HANDLE writeRaw = nullptr;
    if (!CreatePipe(&readRaw, &writeRaw, nullptr, 0)) {
        result.Output = "pipe failed";
        return result;
    }
    THandle readEnd(readRaw);
    // The starter takes descriptors: the write end as one of ours for the moment of the start.
    const int writeFd = _open_osfhandle(reinterpret_cast<intptr_t>(writeRaw), 0);
    if (writeFd < 0) {
        CloseHandle(writeRaw);
        result.Output = "pipe failed";
        return result;
    }
    TSpawnOptions spawn;
    spawn.SearchPath = true;
    spawn.Stdin = kNullStream;
    spawn.Stdout = writeFd;
    spawn.Stderr = options.WithStderr ? writeFd : kNullStream;
    pid_t pid = 0;
    // Opened before the start would be better, but the starter hands back an id: open it at
    // once, while the program cannot have ended and been waited for by anyone else.
    const bool started = SpawnProgram(argv, spawn, pid, &result.Output);
    THandle process(started
            ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                FALSE, static_cast<DWORD>(pid))
            : nullptr);
    _close(writeFd); // now only the program holds the write end: its end is our end of input
    if (!started) {
        return result;
    }

    // A blocking reader of its own, so that silence can be timed here.
    std::mutex mutex;
    std::condition_variable changed;
    std::string output;
    bool finished = false;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            DWORD n = 0;
            const bool ok = ReadFile(readEnd.get(), buffer, sizeof buffer, &n, nullptr) && n > 0;
            std::lock_guard lock(mutex);
            if (!ok) {
                finished = true;
            } else {
                output.append(buffer, n);
            }
            changed.notify_one();
            if (!ok) {
                return;
            }
        }
    });
    bool killed = false;
    {
        std::unique_lock lock(mutex);
        std::size_t seen = 0;
        while (!finished) {
            const auto progress = [&] { return finished || output.size() != seen; };
            const bool moved = options.SilenceLimit.count() > 0
                ? changed.wait_for(lock, options.SilenceLimit, progress)
                : (changed.wait(lock, progress), true);
            seen = output.size();
            const bool flooded = options.MaxOutput != 0 && output.size() > options.MaxOutput;
            if ((!moved || flooded) && !killed) {
                // A program that hangs or floods must not hang its caller.
                if (process.Valid()) {
                    TerminateProcess(process.get(), 128 + 9);
                }
                killed = true;
            }
        }
    }
    reader.join();
    result.Output = std::move(output);
    DWORD code = 1;
    if (process.Valid() && WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0
        && GetExitCodeProcess(process.get(), &code)) {
        result.ExitCode = static_cast<int>(code);
    } else {
        result.ExitCode = 1;
    }
    return result;
}

std::filesystem::path FindOnPath(const std::string& name)
{
    if (name.empty()) {
        return {};
    }
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ';')) {
        if (!folder.empty()) {
            if (auto found = FindIn(std::filesystem::path(WideFromUtf8(folder)), name);
                !found.empty()) {
                return found;
            }
        }
    }
    return {};
}

bool ProgramOnPath(const std::string& name)
{
    return !FindOnPath(name).empty();
}

} // namespace quillor
