#include "app/info_options.h"

#include "common/version.h"

#include <iostream>

namespace quillor {

std::string AgentHelp(std::string_view program)
{
    const std::string name(program);
    const bool headless = name.find("headless") != std::string::npos;
    std::string text = "Usage: " + name + " [OPTION]...\n";
    text += headless
        ? "The Quillor signing agent without the desktop libraries: it serves web pages on the\n"
          "loopback interface with the user's keys and writes its log to standard error.\n"
        : "The Quillor signing agent: it serves web pages on the loopback interface with the\n"
          "user's keys. With a desktop it sits in the notification area, or runs hidden where\n"
          "there is none (start it again to see its log window); without a display, or with\n"
          "--headless, it runs as quillor-headless and writes its log to standard error.\n";
    text += "One agent runs per user: a second start ends at once with status 0.\n"
            "\n"
            "Options:\n"
            "  --headless            run without the desktop\n"
            "  --http-port N         the plain HTTP port on 127.0.0.1 [7755]\n"
            "  --https-port N        the HTTPS port on 127.0.0.1 [7756]\n"
            "  --exe-dir DIR         the folder that plays the executable's folder (TLS files "
            "taken\n"
            "                        from there when hostcert.cer is there, Logs/, the address\n"
            "                        loader's settings) [the executable's folder]\n"
            "  --read-timeout S      drop a request that stalls this many seconds [30]\n"
            "  --idle-timeout S      close an idle keep-alive connection after S seconds [120]\n"
            "  -h, --help            print this help and end\n"
            "  --version             print the version and end\n"
            "\n"
            "Files:\n";
    text += headless
        ? "  quillor-headless.ini in the working directory (quillor.ini when started as\n"
          "  quillor --headless), else\n"
        : "  quillor.ini in the working directory, else\n";
    text += "  $XDG_CONFIG_HOME/Zarvel/Quillor/quillor.ini (~/.config/...)\n"
            "        settings: [LOGS] debugmode, [OPTIONS] checkupdate, allowedorigins, ...,\n"
            "        [PathLoader] DefaultHosts (the address service; none: no update checks)\n"
            "  $XDG_DATA_HOME/Zarvel/Quillor/ (~/.local/share/...)\n"
            "        hostcert.cer, hostcertinter.cer, hostkey.pem (made on the first start),\n"
            "        providers.ini, keys/, store/\n"
            "  $XDG_STATE_HOME/Zarvel/Quillor/Logs/ (~/.local/state/...)\n"
            "        daily error files of an installed agent (a portable one: Logs/ beside it)\n"
            "\n"
            "Keys: quillor-keys import FILE.p12 NAME. Browsers trust the HTTPS port after\n"
            "quillor-keys trust.\n";
    return text;
}

std::optional<int> AnswerInfoOptions(int argc, char** argv, std::string_view program)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--help" || arg == "-h") {
            std::cout << AgentHelp(program);
            return 0;
        }
        if (arg == "--version") {
            std::cout << program << " " << FileVersion() << "\n";
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace quillor
