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
    std::vector<std::string> reports;

    void SetUp() override
    {
        fs::create_directories(root);
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
        SetUntrustedFileReporter([this](const std::string& text) { reports.push_back(text); });
    }
    void TearDown() override
    {
        SetUntrustedFileReporter(nullptr);
        fs::remove_all(root);
    }

    fs::path file(
        const fs::path& relative, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write)
    {
        const auto path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "[OPTIONS]\n";
        fs::permissions(path, mode, fs::perm_options::replace);
        return path;
    }
};

TEST_F(FileTrustTest, OnlyFilesNoOtherUserCanHavePutThereAreUsed)
{
    using P = fs::perms;
    struct Case {
        const char* name;
        std::function<fs::path()> make;
        const char* reason; // "" when the file may be used
    };
    const std::vector<Case> cases {
        {"private file", [&] { return file("a/quillor.ini"); }, ""},
        {"readable by all",
            [&] {
                return file("b/quillor.ini",
                    P::owner_read | P::owner_write | P::group_read | P::others_read);
            },
            ""},
        {"group-writable file",
            [&] { return file("c/quillor.ini", P::owner_read | P::owner_write | P::group_write); },
            "доступен для записи группе"},
        {"world-writable file",
            [&] { return file("d/quillor.ini", P::owner_read | P::owner_write | P::others_write); },
            "доступен для записи другим пользователям"},
        {"world-writable folder",
            [&] {
                const auto path = file("e/quillor.ini");
                fs::permissions(root / "e", P::all, fs::perm_options::replace);
                return path;
            },
            "доступна для записи другим пользователям"},
        {"group-writable folder two levels up",
            [&] {
                const auto path = file("f/g/quillor.ini");
                fs::permissions(root / "f", P::owner_all | P::group_all, fs::perm_options::replace);
                return path;
            },
            "доступна для записи группе"},
        {"sticky world-writable folder",
            [&] {
                const auto path = file("h/quillor.ini");
                fs::permissions(root / "h", P::all | P::sticky_bit, fs::perm_options::replace);
                return path;
            },
            ""},
        {"link to a world-writable file",
            [&] {
                const auto target
                    = file("i/target.ini", P::owner_read | P::owner_write | P::others_write);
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
                fs::create_directories(root / "l");
                fs::permissions(root / "l", P::all, fs::perm_options::replace);
                return root / "l" / "quillor.ini";
            },
            ""},
    };
    for (const auto& c : cases) {
        const auto path = c.make();
        const auto reason = UntrustedFileReason(path);
        if (*c.reason == '\0') {
            EXPECT_FALSE(reason) << c.name << ": " << reason.value_or("");
            EXPECT_TRUE(MayUseFile(path)) << c.name;
        } else {
            ASSERT_TRUE(reason) << c.name;
            EXPECT_NE(reason->find(c.reason), std::string::npos) << c.name << ": " << *reason;
            EXPECT_FALSE(MayUseFile(path)) << c.name;
        }
    }
    // Each refusal is told once, naming the file.
    ASSERT_EQ(reports.size(), 6u);
    EXPECT_NE(reports[0].find((root / "c" / "quillor.ini").string()), std::string::npos)
        << reports[0];
    MayUseFile(root / "c" / "quillor.ini");
    EXPECT_EQ(reports.size(), 6u);
}

TEST_F(FileTrustTest, AFileOrFolderOfAnotherUserIsNotUsed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    const auto owned = file("a/quillor.ini");
    ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
    const auto reason = UntrustedFileReason(owned);
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("принадлежит другому пользователю"), std::string::npos) << *reason;

    const auto inFolder = file("b/c/quillor.ini");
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
    const auto good = file("a/quillor.ini");
    std::ofstream(good) << "[LOGS]\ndebugmode=1\n";
    EXPECT_TRUE(ReadTrustedIni(good).readBool("LOGS", "debugmode", false));
    fs::permissions(good, fs::perms::group_write, fs::perm_options::add);
    EXPECT_FALSE(ReadTrustedIni(good).readBool("LOGS", "debugmode", false));
    ASSERT_EQ(reports.size(), 1u);
}

} // namespace
} // namespace quillor
