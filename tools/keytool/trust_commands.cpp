#include "trust_commands.h"

#include "common/folders.h"
#include "common/user_folders.h"
#include "platform/browser_trust.h"
#include "platform/loopback_tls.h"

#include <iostream>
#include <stdexcept>

namespace quillor::keytool {

namespace {

using platform::TTrustChange;

// Prints the changes; 0 when none failed.
int Report(const std::vector<TTrustChange>& changes)
{
    bool failed = false;
    bool firefoxChanged = false;
    for (const TTrustChange& change : changes) {
        std::cout << platform::DescribeTrustChange(change) << "\n";
        failed = failed || change.Outcome == platform::toFailed;
        firefoxChanged = firefoxChanged
            || (change.Database.Browser == platform::bkFirefox
                && (change.Outcome == platform::toAdded || change.Outcome == platform::toRemoved));
    }
    if (firefoxChanged) {
        std::cout
            << "Firefox reads its certificates when it starts: restart it if it is running.\n";
    }
    return failed ? 1 : 0;
}

} // namespace

int Trust(const std::vector<std::string>& args)
{
    std::filesystem::path folder = UserDataDir();
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--tls-dir" && i + 1 < args.size() && !args[i + 1].empty()) {
            folder = args[++i];
        } else {
            throw std::invalid_argument("usage: quillor-keys trust [--tls-dir DIR]");
        }
    }
    if (platform::CreateLoopbackTlsFiles(folder)) {
        std::cout << "Created the loopback certificate and its CA in " << folder.string() << "\n";
    }
    const auto caFile = folder / platform::kLoopbackChainFile;
    if (const auto problem = platform::LoopbackCaFileProblem(caFile)) {
        throw std::runtime_error("not trusting " + caFile.string() + ": " + *problem
            + ".\nOnly a CA limited to 127.0.0.1 and localhost is trusted. Remove hostcert.cer, "
              "hostcertinter.cer and hostkey.pem from "
            + folder.string() + " and run this again to have new ones made.");
    }
    std::cout << "CA " << caFile.string() << " (limited to 127.0.0.1 and localhost)\n";
    return Report(platform::TBrowserTrust(UserHomeDir()).Trust(caFile));
}

int Untrust(const std::vector<std::string>& args)
{
    if (!args.empty()) {
        throw std::invalid_argument("usage: quillor-keys untrust");
    }
    return Report(platform::TBrowserTrust(UserHomeDir()).Untrust());
}

} // namespace quillor::keytool
