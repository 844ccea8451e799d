#include "common/folders.h"
#include "support/saved_environment.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quillor {
namespace {

namespace fs = std::filesystem;

// A private home, state folder and temporary folder; XDG_RUNTIME_DIR as each test sets it.
class RuntimeFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quillor-folders-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        fs::create_directories(m_root / "home");
        fs::create_directories(m_root / "tmp");
        // The shared temporary folder, as /tmp is: everybody may create names in it.
        fs::permissions(m_root / "tmp", fs::perms::all | fs::perms::sticky_bit);
        setenv("HOME", (m_root / "home").c_str(), 1);
        setenv("XDG_STATE_HOME", (m_root / "home/state").c_str(), 1);
        setenv("TMPDIR", (m_root / "tmp").c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    fs::path PrivateFallback() const { return m_root / "home/state/Zarvel/Quillor"; }
    fs::path Folder(const std::string& name, fs::perms perms) const
    {
        const fs::path path = m_root / name;
        fs::create_directories(path);
        fs::permissions(path, perms);
        return path;
    }
    static struct stat StatOf(const fs::path& path)
    {
        struct stat st { };
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st;
    }

    fs::path m_root;
    test::TSavedEnvironment m_saved {"HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"};
};

// The single-instance lock lives in the runtime folder: one that another local user can write
// would let that user take the lock first and keep the agent from ever starting.
TEST_F(RuntimeFolder, IsAlwaysAFolderOnlyTheUserCanWrite)
{
    const fs::perms owner = fs::perms::owner_all;
    const struct {
        const char* name;
        std::optional<std::string> Runtime; // XDG_RUNTIME_DIR; nullopt: unset
        bool UsesRuntime;
    } cases[] = {
        {"unset", std::nullopt, false},
        {"empty", "", false},
        {"relative", "run", false},
        {"missing", (m_root / "nowhere").string(), false},
        {"world-writable", Folder("shared", fs::perms::all).string(), false},
        {"group-writable", Folder("group", owner | fs::perms::group_all).string(), false},
        {"a file", (m_root / "home/state").string() + "-file", false},
        {"private", Folder("xdg", owner).string(), true},
    };
    {
        std::ofstream((m_root / "home/state").string() + "-file") << "x";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.Runtime) {
            setenv("XDG_RUNTIME_DIR", c.Runtime->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        const fs::path dir = RuntimeDir();
        ASSERT_FALSE(dir.empty());
        EXPECT_EQ(dir, c.UsesRuntime ? fs::path(*c.Runtime) : PrivateFallback());
        const struct stat st = StatOf(dir);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << st.st_mode;
        if (!c.UsesRuntime) {
            EXPECT_EQ(st.st_mode & 0777, 0700u) << std::oct << st.st_mode;
        }
    }
}

TEST_F(RuntimeFolder, FallbackIsMadePrivateOrRefused)
{
    // Made by us with looser rights earlier: tightened.
    fs::create_directories(PrivateFallback());
    fs::permissions(PrivateFallback(), fs::perms::all);
    EXPECT_EQ(RuntimeDir(), PrivateFallback());
    EXPECT_EQ(StatOf(PrivateFallback()).st_mode & 0777, 0700u);

    // Owned by somebody else: not used at all.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing a folder's owner needs root";
    }
    ASSERT_EQ(::chown(PrivateFallback().c_str(), 65534, 65534), 0);
    EXPECT_EQ(RuntimeDir(), fs::path());
    setenv("XDG_RUNTIME_DIR", Folder("theirs", fs::perms::owner_all).c_str(), 1);
    ASSERT_EQ(::chown((m_root / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(RuntimeDir(), fs::path());
}

} // namespace
} // namespace quillor
