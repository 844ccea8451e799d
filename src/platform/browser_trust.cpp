/*
 * Makes browsers accept a local CA by running certutil on their NSS certificate databases, and
 * takes that CA out again. Trusting hashes the CA file into a nickname, finds the databases under
 * the home folder, and for each one creates it if allowed, lists its certificates, removes older
 * CAs with the same nickname prefix and adds the current one. Untrusting walks the same databases
 * and removes whatever carries the prefix, so the prefix must stay the same between the two. Each
 * database yields its own change record, which starts as failed and is given another outcome only
 * when a step settles it; the record can then be turned into a line of text.
 */
#include "platform/browser_trust.h"

#include "common/private_files.h"
#include "common/text.h"
#include "common/user_folders.h"
#include "platform/loopback_tls.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace quillor::platform {

namespace {

// Trusted as an issuer of TLS server certificates only (not for mail or code).
constexpr const char* kTrustFlags = "C,,";
// A nickname may hold several certificates; removal takes one at a time.
constexpr int kMaxRemovals = 32;

// The "sql:" prefix makes certutil use the cert9.db format, the same file NssDatabaseExists looks
// for. The two must agree, or a database would be tested in one format and written in another.
std::string SqlName(const fs::path& folder)
{
    return "sql:" + folder.string();
}

// Trimming comes first so that leading blank lines in certutil's output do not produce an empty
// message.
std::string FirstLine(const std::string& text)
{
    const std::string trimmed = Trim(text);
    const auto end = trimmed.find('\n');
    return end == std::string::npos ? trimmed : trimmed.substr(0, end);
}

struct TProfile {
    std::string Name;
    fs::path Folder;
};

// The profiles a profiles.ini lists ([Profile0], [Profile1], ...: Name, Path, IsRelative).
std::vector<TProfile> ProfilesOf(const fs::path& root)
{
    std::ifstream in(root / "profiles.ini");
    std::vector<TProfile> profiles;
    if (!in) {
        return profiles;
    }
    // IsRelative starts as "1", so an entry without that key is resolved against the folder
    // holding profiles.ini.
    struct TSection {
        bool IsProfile = false;
        std::string Name;
        std::string Path;
        std::string IsRelative = "1";
    };
    std::vector<TSection> sections;
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            // Sections of other kinds are stored too, so that their keys land in their own record
            // and cannot overwrite those of the profile before them; they are filtered out below.
            sections.push_back({});
            sections.back().IsProfile = line.rfind("[Profile", 0) == 0;
            continue;
        }
        const auto eq = line.find('=');
        if (sections.empty() || eq == std::string::npos) {
            continue;
        }
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        if (key == "Name") {
            sections.back().Name = value;
        } else if (key == "Path") {
            sections.back().Path = value;
        } else if (key == "IsRelative") {
            sections.back().IsRelative = value;
        }
    }
    for (const TSection& section : sections) {
        if (!section.IsProfile || section.Path.empty()) {
            continue;
        }
        // With root ~/.mozilla/firefox, Path "ab12.default" gives ~/.mozilla/firefox/ab12.default.
        // IsRelative "0" or an absolute Path is taken as it stands.
        const fs::path path(section.Path);
        const fs::path folder
            = section.IsRelative == "0" || path.is_absolute() ? path : root / path;
        std::error_code ec;
        if (fs::is_directory(folder, ec)) {
            // A profile without a name is shown by the last part of its path. Normalizing the
            // folder lets the caller recognize the same folder written in two ways.
            profiles.push_back({section.Name.empty() ? path.filename().string() : section.Name,
                folder.lexically_normal()});
        }
    }
    return profiles;
}

} // namespace

// Sixteen hex digits are 64 bits of the hash, so "0123456789abcdef0123..." becomes "Quillor
// loopback CA 0123456789abcdef". TrustIn compares this text exactly to tell the current CA from
// older ones.
std::string TrustNickname(const std::string& sha256Hex)
{
    return std::string(kTrustNicknamePrefix) + " " + sha256Hex.substr(0, 16);
}

// The error code overload keeps an unreadable path from throwing; such a path counts as having no
// database.
bool NssDatabaseExists(const fs::path& folder)
{
    std::error_code ec;
    return fs::exists(folder / "cert9.db", ec);
}

std::vector<TNssDatabase> FindNssDatabases(const fs::path& home)
{
    std::vector<TNssDatabase> databases;
    databases.push_back({bkChromium, "", "", home / ".pki" / "nssdb", true});
    // Ubuntu's chromium snap keeps a database of its own.
    std::error_code ec;
    if (fs::is_directory(home / "snap" / "chromium", ec)) {
        databases.push_back({bkChromium, "", "snap",
            home / "snap" / "chromium" / "current" / ".pki" / "nssdb", true});
    }
    const std::vector<std::pair<fs::path, std::string>> firefoxRoots = {
        {home / ".mozilla" / "firefox", ""},
        {home / "snap" / "firefox" / "common" / ".mozilla" / "firefox", "snap"},
        {home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox", "flatpak"},
    };
    // The first mention of a folder wins, so a profile reached through two entries is handled once
    // and keeps the variant of the earlier root.
    std::set<fs::path> seen;
    for (const auto& [root, variant] : firefoxRoots) {
        for (const TProfile& profile : ProfilesOf(root)) {
            if (seen.insert(profile.Folder).second) {
                databases.push_back({bkFirefox, profile.Name, variant, profile.Folder, false});
            }
        }
    }
    return databases;
}

TBrowserTrust::TBrowserTrust(fs::path home, TProgramRunner runner)
    : m_home(std::move(home))
    , m_run(std::move(runner))
{
}

// Fills the list from the text certutil prints, and replaces its old content only when the command
// succeeded. Exit code 127 is taken to mean that the program was not found.
bool TBrowserTrust::List(const fs::path& folder, std::vector<TListed>& listed, std::string& error)
{
    const TProgramResult result = m_run({"certutil", "-L", "-d", SqlName(folder)});
    if (result.ExitCode != 0) {
        error = result.ExitCode == 127 ? "certutil is not installed (Debian package libnss3-tools)"
                                       : FirstLine(result.Output);
        return false;
    }
    listed.clear();
    std::istringstream lines(result.Output);
    std::string line;
    while (std::getline(lines, line)) {
        // "<nickname, possibly with blanks>   <SSL,S/MIME,JAR/XPI trust>"
        const std::string trimmed = Trim(line);
        // Nicknames may contain blanks but the trust flags do not, so the last blank separates
        // them: "Quillor loopback CA 01ab   C,," gives that nickname and "C,,".
        const auto blank = trimmed.find_last_of(" \t");
        if (blank == std::string::npos) {
            continue;
        }
        const std::string flags = trimmed.substr(blank + 1);
        // Flags have three comma-separated fields, hence exactly two commas. The second heading
        // line has two commas as well and must be excluded by its text.
        if (std::count(flags.begin(), flags.end(), ',') != 2 || flags == "SSL,S/MIME,JAR/XPI") {
            continue;
        }
        listed.push_back({Trim(trimmed.substr(0, blank)), flags});
    }
    return true;
}

bool TBrowserTrust::Remove(const fs::path& folder, const std::string& nickname, std::string& error)
{
    const TProgramResult result = m_run({"certutil", "-D", "-d", SqlName(folder), "-n", nickname});
    if (result.ExitCode != 0) {
        error = FirstLine(result.Output);
        return false;
    }
    return true;
}

// Early returns that set no outcome report toFailed, the record's default, with the reason in
// Detail.
TTrustChange TBrowserTrust::TrustIn(
    const TNssDatabase& database, const fs::path& caFile, const std::string& nickname)
{
    TTrustChange change;
    change.Database = database;
    if (!NssDatabaseExists(database.Folder)) {
        if (!database.CreateIfMissing) {
            change.Outcome = toSkipped;
            change.Detail = "no certificate database yet";
            return change;
        }
        std::error_code ec;
        if (!CreatePrivateFolders(database.Folder, ec)) {
            change.Detail = ec.message();
            return change;
        }
        // The empty password lets certutil create the database without prompting for one.
        const TProgramResult made
            = m_run({"certutil", "-N", "-d", SqlName(database.Folder), "--empty-password"});
        if (made.ExitCode != 0) {
            change.Detail = made.ExitCode == 127
                ? "certutil is not installed (Debian package libnss3-tools)"
                : FirstLine(made.Output);
            return change;
        }
        change.Created = true;
    }
    std::vector<TListed> listed;
    if (!List(database.Folder, listed, change.Detail)) {
        return change;
    }
    bool present = false;
    for (const TListed& entry : listed) {
        // A CA listed under the current nickname without "C" in its first field does not count as
        // present, so it goes on to the add step below.
        if (entry.Nickname == nickname) {
            // The first field is the trust for TLS; "C" there makes it an issuer of servers.
            present = entry.Trust.substr(0, entry.Trust.find(',')).find('C') != std::string::npos;
        } else if (entry.Nickname.rfind(kTrustNicknamePrefix, 0) == 0) {
            // An earlier CA of this agent (its files were made again): it can vouch for nothing
            // that is still served, so it goes.
            for (int i = 0;
                 i < kMaxRemovals && Remove(database.Folder, entry.Nickname, change.Detail); ++i) {
                ++change.OlderRemoved;
            }
            // The loop usually ends with a failed removal once nothing is left: two certificates
            // under an old nickname take three calls and count as 2. The message of that last call
            // must not remain in the result.
            change.Detail.clear();
        }
    }
    if (present) {
        change.Outcome = toAlreadyTrusted;
        return change;
    }
    const TProgramResult added = m_run({"certutil", "-A", "-d", SqlName(database.Folder), "-n",
        nickname, "-t", kTrustFlags, "-i", caFile.string()});
    if (added.ExitCode != 0) {
        change.Detail = FirstLine(added.Output);
        return change;
    }
    change.Outcome = toAdded;
    return change;
}

// Never creates a database; a missing one simply has nothing to remove.
TTrustChange TBrowserTrust::UntrustIn(const TNssDatabase& database)
{
    TTrustChange change;
    change.Database = database;
    if (!NssDatabaseExists(database.Folder)) {
        change.Outcome = toNotPresent;
        return change;
    }
    std::vector<TListed> listed;
    if (!List(database.Folder, listed, change.Detail)) {
        return change;
    }
    // The listing can repeat a nickname, once for each certificate under it. The set keeps it
    // once, since the loop below already empties the nickname and a second round would look like a
    // failure.
    std::set<std::string> ours;
    for (const TListed& entry : listed) {
        if (entry.Nickname.rfind(kTrustNicknamePrefix, 0) == 0) {
            ours.insert(entry.Nickname);
        }
    }
    for (const std::string& nickname : ours) {
        // Every certificate under the nickname; the first failed removal says there is none left.
        int removed = 0;
        std::string error;
        while (removed < kMaxRemovals && Remove(database.Folder, nickname, error)) {
            ++removed;
        }
        // The nickname was listed a moment ago, so a first removal that fails is a real error. The
        // outcome stays toFailed and the remaining nicknames are not tried.
        if (removed == 0) {
            change.Detail = error;
            return change;
        }
    }
    change.Outcome = ours.empty() ? toNotPresent : toRemoved;
    return change;
}

// The file is hashed before any database is touched, so one without a certificate throws and
// changes nothing. Later certutil failures are recorded per database and do not stop the others.
std::vector<TTrustChange> TBrowserTrust::Trust(const fs::path& caFile)
{
    std::ifstream in(caFile, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string sha256 = CertificateSha256(bytes);
    if (sha256.empty()) {
        throw std::runtime_error(caFile.string() + " holds no certificate");
    }
    const std::string nickname = TrustNickname(sha256);
    std::vector<TTrustChange> changes;
    for (const TNssDatabase& database : FindNssDatabases(m_home)) {
        changes.push_back(TrustIn(database, caFile, nickname));
    }
    return changes;
}

std::vector<TTrustChange> TBrowserTrust::Untrust()
{
    std::vector<TTrustChange> changes;
    for (const TNssDatabase& database : FindNssDatabases(m_home)) {
        changes.push_back(UntrustIn(database));
    }
    return changes;
}

} // namespace quillor::platform

namespace quillor::platform {

// Builds, for example, "Firefox profile "work" (snap) [folder]: trusted now".
std::string DescribeTrustChange(const TTrustChange& change)
{
    const TNssDatabase& database = change.Database;
    std::string text = database.Browser == bkChromium
        ? std::string(database.Variant.empty() ? "Chromium and Chrome" : "Chromium")
        : "Firefox profile \"" + database.Name + "\"";
    if (!database.Variant.empty()) {
        text += " (" + database.Variant + ")";
    }
    text += " [" + database.Folder.string() + "]: ";
    switch (change.Outcome) {
    case toAdded:
        text += "trusted now";
        if (change.Created) {
            text += " (certificate database created)";
        }
        break;
    case toAlreadyTrusted:
        text += "already trusted, unchanged";
        break;
    case toRemoved:
        text += "no longer trusted";
        break;
    case toNotPresent:
        text += "was not trusted, unchanged";
        break;
    case toSkipped:
        // The hint can name Firefox because toSkipped arises only for databases that may not be
        // created, and FindNssDatabases marks just the Firefox ones so.
        text += "skipped: " + change.Detail + " (start Firefox once, then run this again)";
        break;
    case toFailed:
        text += "FAILED: " + change.Detail;
        break;
    }
    // Added whatever the outcome, since older CAs are removed before the new one is added and that
    // add may still fail.
    if (change.OlderRemoved > 0) {
        text += "; an earlier Quillor CA removed";
    }
    return text;
}

} // namespace quillor::platform
