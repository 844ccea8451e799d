// The .ini reader: sections, keys, quoting, integers and Booleans from any file content, and a
// write that must keep every other line.

#include "common/ini.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::filesystem::path kPath = std::filesystem::temp_directory_path()
        / ("quillor-fuzz-" + std::to_string(::getpid()) + ".ini");
    {
        std::ofstream out(kPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    quillor::TIniFile ini(kPath);
    for (const char* section : {"LOGS", "OPTIONS", "PathLoader", "Proxy", "SimpleSignVerify", ""}) {
        for (const char* key : {"debugmode", "checkupdate", "allowedorigins", "proxy", "a", ""}) {
            ini.HasKey(section, key);
            ini.ReadString(section, key, "x");
            ini.ReadInteger(section, key, 7);
            ini.ReadBool(section, key, true);
        }
    }
    ini.WriteString("OPTIONS", "fuzz", "value");
    ini.WriteInteger("Proxy", "port", 3128);
    ini.EraseKey("LOGS", "debugmode");
    ini.Save();
    const quillor::TIniFile again(kPath);
    if (again.ReadString("OPTIONS", "fuzz", "") != "value"
        || again.ReadInteger("Proxy", "port", 0) != 3128) {
        __builtin_trap(); // a written value did not read back
    }
    int value = 0;
    quillor::ParseInteger(std::string_view(reinterpret_cast<const char*>(data), size), value);
    return 0;
}
