/*
 * Checks which settings files may be used, judged by the mode, owner and type of the file and by
 * the folders above it. Each test builds real files below a temporary root, loosens one thing and
 * asks for the reason of refusal, which is empty when the file is accepted. MayUseFile and
 * ReadTrustedIni act on the same verdict and also tell a process-wide reporter, which the fixture
 * redirects into m_reports. Reasons are matched as fragments of the Russian messages.
 */
#include "common/file_trust.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

namespace quillor {
namespace {

namespace fs = std::filesystem;

class FileTrustTest : public ::testing::Test {
protected:
    fs::path root
        = fs::temp_directory_path() / ("quillor-trust-" + std::to_string(std::random_device {}()));
    std::vector<std::string> m_reports;

    void SetUp() override
    {
        fs::create_directories(root);
        // Set explicitly because the umask could leave the root group-writable, and the checks
        // climb through parent folders, so every case below would then be refused.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
        SetUntrustedFileReporter([this](const std::string& text) { m_reports.push_back(text); });
    }
    void TearDown() override
    {
        // The reporter captures this fixture, so it must be removed before the fixture is
        // destroyed.
        SetUntrustedFileReporter(nullptr);
        fs::remove_all(root);
    }

    // Only the file gets an exact mode; its parent folders keep what the umask gives, so cases
    // that need a loose folder change it afterwards.
    fs::path File(
        const fs::path& relative, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write)
    {
        const auto path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "[OPTIONS]\n";
        // A mode set after creation is not cut down by the umask, so the group and others write
        // bits really arrive.
        fs::permissions(path, mode, fs::perm_options::replace);
        return path;
    }
};

TEST_F(FileTrustTest, OnlyFilesNoOtherUserCanHavePutThereAreUsed)
{
    using TP = fs::perms;
    struct TCase {
        const char* name;
        std::function<fs::path()> Make;
        const char* Reason; // "" when the file may be used
    };
    // The grammar of the expected text tells what was refused: "доступен" goes with the file,
    // "доступна" with a folder.
    const std::vector<TCase> cases {
        {"private file", [&] { return File("a/quillor.ini"); }, ""},
        {"readable by all",
            [&] {
                return File("b/quillor.ini",
                    TP::owner_read | TP::owner_write | TP::group_read | TP::others_read);
            },
            ""},
        {"group-writable file",
            [&] {
                return File("c/quillor.ini", TP::owner_read | TP::owner_write | TP::group_write);
            },
            "доступен для записи группе"},
        {"world-writable file",
            [&] {
                return File("d/quillor.ini", TP::owner_read | TP::owner_write | TP::others_write);
            },
            "доступен для записи другим пользователям"},
        {"world-writable folder",
            [&] {
                const auto path = File("e/quillor.ini");
                fs::permissions(root / "e", TP::all, fs::perm_options::replace);
                return path;
            },
            "доступна для записи другим пользователям"},
        {"group-writable folder two levels up",
            [&] {
                // Both the file and its direct parent g stay as created; only f is loosened, so
                // the check has to climb past the first folder.
                const auto path = File("f/g/quillor.ini");
                fs::permissions(
                    root / "f", TP::owner_all | TP::group_all, fs::perm_options::replace);
                return path;
            },
            "доступна для записи группе"},
        {"sticky world-writable folder",
            [&] {
                const auto path = File("h/quillor.ini");
                // In a sticky folder only the owner of an entry, the owner of the folder or root
                // may rename or delete it, so others cannot swap the file although they can write
                // to the folder.
                fs::permissions(root / "h", TP::all | TP::sticky_bit, fs::perm_options::replace);
                return path;
            },
            ""},
        {"link to a world-writable file",
            [&] {
                // The link sits in an ordinary folder; the expected reason is about its target, so
                // the check follows links.
                const auto target
                    = File("i/target.ini", TP::owner_read | TP::owner_write | TP::others_write);
                fs::create_directories(root / "j");
                fs::create_symlink(target, root / "j" / "quillor.ini");
                return root / "j" / "quillor.ini";
            },
            "доступен для записи другим пользователям"},
        {"a folder, not a file",
            [&] {
                fs::create_directories(root / "k" / "quillor.ini");
                return root / "k" / "quillor.ini";
            },
            "не является обычным файлом"},
        {"missing file in a world-writable folder",
            [&] {
                // Folder e with this mode is refused, but here there is no file to read, so there
                // is nothing to refuse.
                fs::create_directories(root / "l");
                fs::permissions(root / "l", TP::all, fs::perm_options::replace);
                return root / "l" / "quillor.ini";
            },
            ""},
    };
    for (const auto& c : cases) {
        const auto path = c.Make();
        const auto reason = UntrustedFileReason(path);
        if (*c.Reason == '\0') {
            EXPECT_FALSE(reason) << c.name << ": " << reason.value_or("");
            EXPECT_TRUE(MayUseFile(path)) << c.name;
        } else {
            ASSERT_TRUE(reason) << c.name;
            EXPECT_NE(reason->find(c.Reason), std::string::npos) << c.name << ": " << *reason;
            EXPECT_FALSE(MayUseFile(path)) << c.name;
        }
    }
    // Each refusal is told once, naming the file.
    ASSERT_EQ(m_reports.size(), 6u);
    // The first two cases are accepted, so the first report belongs to c.
    EXPECT_NE(m_reports[0].find((root / "c" / "quillor.ini").string()), std::string::npos)
        << m_reports[0];
    // Asking again about a path already reported adds no seventh report.
    MayUseFile(root / "c" / "quillor.ini");
    EXPECT_EQ(m_reports.size(), 6u);
}

TEST_F(FileTrustTest, AFileOrFolderOfAnotherUserIsNotUsed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    const auto owned = File("a/quillor.ini");
    // The skip above leaves only root here, so any id other than 0 counts as another user.
    ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
    const auto reason = UntrustedFileReason(owned);
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("принадлежит другому пользователю"), std::string::npos) << *reason;

    const auto inFolder = File("b/c/quillor.ini");
    // Only b changes hands; b/c and the file still belong to the current user, so the message must
    // name the folder two levels up.
    ASSERT_EQ(::chown((root / "b").c_str(), 65534, 65534), 0);
    const auto folderReason = UntrustedFileReason(inFolder);
    ASSERT_TRUE(folderReason);
    EXPECT_NE(
        folderReason->find("папка " + (root / "b").string() + " принадлежит другому пользователю"),
        std::string::npos)
        << *folderReason;
}

TEST_F(FileTrustTest, ATrustedSettingsFileIsReadAndAnUntrustedOneReadsAsEmpty)
{
    const auto good = File("a/quillor.ini");
    // Reopening truncates the file but keeps its 0600 mode.
    std::ofstream(good) << "[LOGS]\ndebugmode=1\n";
    EXPECT_TRUE(ReadTrustedIni(good).ReadBool("LOGS", "debugmode", false));
    // The content still says debugmode=1, so the false read next can only be the default, which
    // shows the file was not read.
    fs::permissions(good, fs::perms::group_write, fs::perm_options::add);
    EXPECT_FALSE(ReadTrustedIni(good).ReadBool("LOGS", "debugmode", false));
    // The earlier accepted read reported nothing; the single report comes from the refused one.
    ASSERT_EQ(m_reports.size(), 1u);
}

} // namespace
} // namespace quillor
