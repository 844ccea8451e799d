// The user's folders and files on Windows: the shell's known folders, folders and files made with
// an owner-only DACL from the start, atomic replacement, the temporaries of writers gone, and the
// trust check of files that decide what is loaded.

#include "common/file_trust.h"
#include "common/files.h"
#include "common/folders.h"
#include "common/private_files.h"
#include "common/shell_folders_windows.h"
#include "common/user_folders.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <algorithm>
#include <fcntl.h>
#include <random>
#include <sddl.h>

using namespace quillor;
namespace fs = std::filesystem;

namespace {

// Gives each test a folder of its own under the system's temporary folder. The random number in
// its name keeps test processes running at the same time apart. SetUp lets a failure to create the
// folder throw, which fails the test, while TearDown swallows errors so that a leftover that can't
// be deleted doesn't turn a passed test red.
class UserFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path()
            / ("quillor-win-" + std::to_string(std::random_device {}()));
        fs::create_directories(m_root);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    fs::path m_root;
};

// The allowed entries of the object's DACL as SID texts, sorted.
std::vector<std::string> AllowedSids(const fs::path& path)
{
    // The list points into the descriptor's memory, so the descriptor is freed only after the loop
    // has read the last entry.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::vector<std::string> sids;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
            nullptr, &dacl, nullptr, &descriptor)
        != ERROR_SUCCESS) {
        // An empty list can't equal the two accounts the tests expect, so a DACL that can't be
        // read shows up as a mismatch.
        return sids;
    }
    // Entries inherited from a parent are part of this list as well, so one that slipped in
    // appears as an extra SID. Deny entries are passed over, and an account allowed twice is
    // listed twice.
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (GetAce(dacl, i, &entry)
            && static_cast<ACE_HEADER*>(entry)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            LPSTR text = nullptr;
            // The SID lies inside the entry itself, beginning at SidStart; the text is allocated
            // by the call and released with LocalFree.
            ConvertSidToStringSidA(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, &text);
            // An entry whose SID can't be turned into text still counts, as "?", so that the
            // comparison fails instead of overlooking it.
            sids.emplace_back(text != nullptr ? text : "?");
            LocalFree(text);
        }
    }
    LocalFree(descriptor);
    std::sort(sids.begin(), sids.end());
    return sids;
}

std::string CurrentUserSid()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    // The first call has no buffer and only reports the size needed; the second fills a buffer of
    // that size.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    LPSTR text = nullptr;
    // User.Sid points into the buffer, which therefore has to live until the text is made.
    ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
    std::string sid = text != nullptr ? text : "";
    LocalFree(text);
    return sid;
}

} // namespace

TEST_F(UserFiles, PerUserFoldersAreTheShellsKnownFolders)
{
    const fs::path local = KnownFolder(FOLDERID_LocalAppData);
    const fs::path roaming = KnownFolder(FOLDERID_RoamingAppData);
    // Without these two checks, a failed lookup giving empty paths on both sides could pass the
    // comparisons below.
    ASSERT_FALSE(local.empty());
    ASSERT_FALSE(roaming.empty());
    EXPECT_EQ(LocalAppDataDir(), local);
    EXPECT_EQ(UserDataDir(), local / "Zarvel" / "Quillor");
    EXPECT_EQ(UserStateDir(), local / "Zarvel" / "Quillor");
    EXPECT_EQ(UserConfigDir(), roaming / "Zarvel" / "Quillor");
    EXPECT_EQ(ExecutablePath().extension(), ".exe");
    EXPECT_EQ(ExecutableName(), ExecutablePath().stem().string());
}

TEST_F(UserFiles, FoldersAndFilesAreTheUsersAloneFromTheStart)
{
    std::error_code ec;
    // Two levels that don't exist yet, so that the DACL of the intermediate folder "a" is checked
    // as well as that of the last one.
    const fs::path folder = m_root / "a" / "b";
    ASSERT_TRUE(CreatePrivateFolders(folder, ec)) << ec.message();
    ASSERT_TRUE(ReplacePrivateFile(folder / "key.pem", "secret", ec)) << ec.message();
    EXPECT_EQ(ReadWholeFile(folder / "key.pem"), "secret");
    // The second write replaces an existing file, so the DACL read below is that of the
    // replacement.
    ASSERT_TRUE(ReplacePrivateFile(folder / "key.pem", "newer", ec)) << ec.message();
    EXPECT_EQ(ReadWholeFile(folder / "key.pem"), "newer");
    // The user and the system account, no one inherited from the folders above.
    std::vector<std::string> expected {CurrentUserSid(), "S-1-5-18"};
    // AllowedSids returns its list sorted as text, so the expected pair has to be in the same
    // order, whatever the user's SID is.
    std::sort(expected.begin(), expected.end());
    for (const fs::path& made : {m_root / "a", folder, folder / "key.pem"}) {
        EXPECT_EQ(AllowedSids(made), expected) << made;
    }
    // Nothing is left under a temporary name.
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(IsTemporaryName(entry.path().filename().string())) << entry.path();
    }
}

TEST_F(UserFiles, TemporariesOfWritersGoneAreRemovedThoseInUseStay)
{
    std::error_code ec;
    TPrivateTempFolder busy(m_root, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(busy.WriteFile("certificate.cer", "cert", ec)) << ec.message();
    const fs::path stale = m_root / ".~quillor-abcdef";
    // The inner folder makes the stale one non-empty, so the cleanup has to delete a tree and not
    // just an empty folder.
    fs::create_directories(stale / "inner");
    {
        // The block ends the descriptor's life before the cleanup runs, which leaves a file under
        // a temporary name with no writer.
        TFileDescriptor left = CreatePrivateFile(m_root / ".~quillor-zzzzzz", O_WRONLY);
        ASSERT_TRUE(left.Valid());
    }
    RemoveStaleTemporaries(m_root);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(m_root / ".~quillor-zzzzzz"));
    EXPECT_TRUE(fs::exists(busy.Path() / "certificate.cer")); // its writer still holds it

    ASSERT_TRUE(busy.Commit(m_root / "container", ec)) << ec.message();
    EXPECT_EQ(ReadWholeFile(m_root / "container" / "certificate.cer"), "cert");
    TPrivateTempFolder second(m_root, ec);
    // The second folder is made without trouble, so the failure below comes from the existing
    // target alone.
    ASSERT_FALSE(ec);
    EXPECT_FALSE(second.Commit(m_root / "container", ec)); // never over one that exists
    EXPECT_EQ(ec, std::errc::file_exists);
}

TEST_F(UserFiles, CreatePrivateFileRefusesAnExistingFile)
{
    const fs::path path = m_root / "once";
    // The returned descriptor is a temporary, gone at the end of this statement, so the second
    // call meets a file that exists but is no longer open here.
    EXPECT_TRUE(CreatePrivateFile(path, O_WRONLY).Valid());
    // Cleared so that EEXIST below can't be a leftover from an earlier call.
    errno = 0;
    EXPECT_FALSE(CreatePrivateFile(path, O_WRONLY).Valid());
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(UserFiles, FileTrustRefusesAFileOthersMayWrite)
{
    std::error_code ec;
    ASSERT_TRUE(CreatePrivateFolders(m_root / "own", ec));
    ASSERT_TRUE(ReplacePrivateFile(m_root / "own" / "providers.ini", "[x]\n", ec));
    EXPECT_EQ(UntrustedFileReason(m_root / "own" / "providers.ini"), std::nullopt);
    // A missing file gives no reason for refusal, the same answer as for a file that passes.
    EXPECT_EQ(UntrustedFileReason(m_root / "own" / "missing.ini"), std::nullopt);

    // Everyone may write it: refused, naming the file.
    const fs::path open = m_root / "own" / "open.ini";
    ASSERT_TRUE(WriteWholeFile(open, "[x]\n"));
    PSECURITY_DESCRIPTOR everyone = nullptr;
    // A protected DACL with a single entry: full access for Everyone (WD), whose SID is S-1-1-0,
    // the one looked for in the reason below.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &everyone, nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(everyone, &present, &dacl, &defaulted);
    // The protected flag also cuts off inherited entries, leaving Everyone's as the file's whole
    // list. The list points into the descriptor, so that is freed only after this call.
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(open.c_str()), SE_FILE_OBJECT,
                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                  dacl, nullptr),
        static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(everyone);
    const auto reason = UntrustedFileReason(open);
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(reason->find("доступен для записи другим пользователям (S-1-1-0)"), std::string::npos)
        << *reason;
}
