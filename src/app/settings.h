#pragma once
// Start-up settings: the command line (ports and folders for tests and packaging) and the .ini
// file's LOGS and OPTIONS sections, read once.

#include "common/ini.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillor {

struct TCommandLine {
    bool Headless = false;
    std::uint16_t HttpPort = 7755;
    std::uint16_t HttpsPort = 7756; // the listener's default port: the TLS one
    std::optional<std::filesystem::path> ExeDir; // the folder that plays the executable's folder
    std::chrono::seconds ReadTimeout {30}; // a request that stalls this long is dropped
    std::chrono::seconds IdleTimeout {120}; // an idle keep-alive connection is closed
};

// Parses the arguments (argv[0] excluded); throws std::invalid_argument with a clear text.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string CommandLineUsage();

struct TSettings {
    bool DebugMode = false; // LOGS/debugmode
    bool CheckUpdate = true; // OPTIONS/checkupdate
    std::string CodePage = "windows-1251"; // OPTIONS/codepage: the 8-bit code page of data
    // OPTIONS/allowedorigins: pages admitted without asking ("*": every page)
    std::vector<std::string> AllowedOrigins;
    // OPTIONS/allowedhosts: Host names accepted besides 127.0.0.1, localhost and [::1]
    std::vector<std::string> AllowedHosts;
    std::uint64_t MaxBodyMb = 2048; // OPTIONS/maxbodymb: larger request bodies get 413
    std::size_t MaxConnections = 256; // OPTIONS/maxconnections: further ones wait
    // OPTIONS/maxbodymemory (MiB): the request bodies in flight together; 0 sizes it from the
    // machine's memory.
    std::uint64_t MaxBodyMemoryMb = 0;
};

// The settings file's name: the executable's file name with ".ini".
std::string SettingsFileName();
// Reads LOGS and OPTIONS from the file (missing file or values: defaults). A file another user
// could have written is not read (the refusal is told, see common/file_trust.h).
TSettings ReadSettings(const std::filesystem::path& iniPath);

// The .ini beside the executable (PathLoader, Proxy and the engine's settings live there).
std::filesystem::path SettingsPathBesideExecutable();

} // namespace quillor
