#include "app/settings.h"

#include "app/request_guard.h"
#include "common/file_trust.h"
#include "common/folders.h"

#include <stdexcept>

namespace quillor {

namespace {

std::uint16_t ParsePort(const std::string& option, const std::string& text)
{
    int value = 0;
    if (!ParseInteger(text, value) || value < 0 || value > 65535) {
        throw std::invalid_argument(option + ": not a port number: " + text);
    }
    return static_cast<std::uint16_t>(value);
}

std::chrono::seconds ParseSeconds(const std::string& option, const std::string& text)
{
    int value = 0;
    if (!ParseInteger(text, value) || value <= 0) {
        throw std::invalid_argument(option + ": not a positive number of seconds: " + text);
    }
    return std::chrono::seconds(value);
}

} // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    TCommandLine result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::optional<std::string> inlineValue;
        if (const auto eq = option.find('=');
            option.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = option.substr(eq + 1);
            option.resize(eq);
        }
        const auto value = [&]() -> std::string {
            if (inlineValue) {
                return *inlineValue;
            }
            if (i + 1 >= args.size()) {
                throw std::invalid_argument(option + ": a value is missing");
            }
            return args[++i];
        };
        if (option == "--headless") {
            result.Headless = true;
        } else if (option == "--http-port") {
            result.HttpPort = ParsePort(option, value());
        } else if (option == "--https-port") {
            result.HttpsPort = ParsePort(option, value());
        } else if (option == "--exe-dir") {
            const std::string dir = value();
            if (dir.empty()) {
                throw std::invalid_argument(option + ": the folder is empty");
            }
            result.ExeDir = std::filesystem::path(dir);
        } else if (option == "--read-timeout") {
            result.ReadTimeout = ParseSeconds(option, value());
        } else if (option == "--idle-timeout") {
            result.IdleTimeout = ParseSeconds(option, value());
        } else {
            throw std::invalid_argument("unknown option: " + args[i]);
        }
    }
    return result;
}

std::string CommandLineUsage()
{
    return "usage: quillor [--headless] [--http-port N] [--https-port N] [--exe-dir DIR]\n"
           "               [--read-timeout SECONDS] [--idle-timeout SECONDS]\n";
}

std::string SettingsFileName()
{
    return std::filesystem::path(ExecutableName()).replace_extension(".ini").string();
}

TSettings ReadSettings(const std::filesystem::path& iniPath)
{
    // Anyone who could write the file could choose what the agent loads: such a file is not read.
    const TIniFile ini = ReadTrustedIni(iniPath);
    TSettings settings;
    settings.DebugMode = ini.ReadBool("LOGS", "debugmode", false);
    settings.CheckUpdate = ini.ReadBool("OPTIONS", "checkupdate", true);
    const std::string codePage = ini.ReadString("OPTIONS", "codepage", "");
    if (!codePage.empty()) {
        settings.CodePage = codePage;
    }
    settings.AllowedOrigins = ParseOriginList(ini.ReadString("OPTIONS", "allowedorigins", ""));
    settings.AllowedHosts = ParseOriginList(ini.ReadString("OPTIONS", "allowedhosts", ""));
    // Non-positive or unreadable limits keep the defaults.
    if (const int mb = ini.ReadInteger("OPTIONS", "maxbodymb", 0); mb > 0) {
        settings.MaxBodyMb = static_cast<std::uint64_t>(mb);
    }
    if (const int count = ini.ReadInteger("OPTIONS", "maxconnections", 0); count > 0) {
        settings.MaxConnections = static_cast<std::size_t>(count);
    }
    if (const int mb = ini.ReadInteger("OPTIONS", "maxbodymemory", 0); mb > 0) {
        settings.MaxBodyMemoryMb = static_cast<std::uint64_t>(mb);
    }
    return settings;
}

std::filesystem::path SettingsPathBesideExecutable()
{
    return ExecutableDir() / SettingsFileName();
}

} // namespace quillor
