#pragma once
// Trust in the agent's loopback CA for the person's browsers: the NSS certificate databases of
// Chromium and Chrome (~/.pki/nssdb, made when missing) and of every Firefox profile (the classic,
// snap and flatpak profile folders, as their profiles.ini lists them). Debian's certutil
// (libnss3-tools) does the writing; a certificate database is never written by hand.

#include "common/spawn.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillor::platform {

// The seam for tests, which give a recorded runner in place of RunProgram.
using TProgramRunner = std::function<TProgramResult(const std::vector<std::string>&)>;

enum TBrowserKind { bkChromium, bkFirefox };

struct TNssDatabase {
    TBrowserKind Browser = bkChromium;
    std::string Name; // Firefox: the profile's name ("default-release"); Chromium: empty
    std::string Variant; // Firefox: "snap", "flatpak" or empty; Chromium: "snap" or empty
    std::filesystem::path Folder;
    bool CreateIfMissing = false; // only Chromium's own database is made
};

// The databases under the home folder that exist (and ~/.pki/nssdb, which may be made), in a
// fixed order: Chromium's first, then the Firefox profiles as listed.
std::vector<TNssDatabase> FindNssDatabases(const std::filesystem::path& home);

enum TTrustOutcome {
    toAdded, // trusted now
    toAlreadyTrusted, // it was trusted before: nothing changed
    toRemoved, // no longer trusted
    toNotPresent, // it was not there: nothing changed
    toSkipped, // the database does not exist yet (Detail says why)
    toFailed // certutil failed (Detail holds its words)
};

struct TTrustChange {
    TNssDatabase Database;
    TTrustOutcome Outcome = toFailed;
    bool Created = false; // the database was made for this
    int OlderRemoved = 0; // earlier Quillor CAs taken out while trusting the current one
    std::string Detail;
};

// The nickname under which a CA is kept: a fixed prefix and the start of its SHA-256, so that a new
// CA does not meet an old one of the same name and untrust finds them all.
inline constexpr const char* kTrustNicknamePrefix = "Quillor loopback CA";
std::string TrustNickname(const std::string& sha256Hex);

class TBrowserTrust {
public:
    explicit TBrowserTrust(
        std::filesystem::path home,
        TProgramRunner runner
        = [](const std::vector<std::string>& argv) { return RunProgram(argv); });

    // Trusts the CA file (PEM or DER) for TLS servers in every database; earlier Quillor CAs in
    // them are removed. The caller has checked that the CA is limited to the loopback names.
    std::vector<TTrustChange> Trust(const std::filesystem::path& caFile);
    // Removes every Quillor CA from every database that exists.
    std::vector<TTrustChange> Untrust();

private:
    std::filesystem::path m_home;
    TProgramRunner m_run;

    struct TListed {
        std::string Nickname;
        std::string Trust; // "C,," and the like
    };
    bool List(
        const std::filesystem::path& folder, std::vector<TListed>& listed, std::string& error);
    bool Remove(
        const std::filesystem::path& folder, const std::string& nickname, std::string& error);
    TTrustChange TrustIn(const TNssDatabase& database, const std::filesystem::path& caFile,
        const std::string& nickname);
    TTrustChange UntrustIn(const TNssDatabase& database);
};

// One line in English saying what happened in one database (the key tool prints these).
std::string DescribeTrustChange(const TTrustChange& change);

// Whether an NSS database (sql: format) exists in the folder.
bool NssDatabaseExists(const std::filesystem::path& folder);

} // namespace quillor::platform
