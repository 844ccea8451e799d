// Where the agent's own files go: the settings file (working directory, else the user's config
// folder), the daily error files and the address loader's settings (beside a writable executable,
// else the user's folders), and the channel by which a second start shows the log window.
#include "app/settings_file.h"
#include "app/show_log_channel.h"
#include "common/filedescriptor.h"
#include "common/folders.h"
#include "common/private_files.h"
#include "common/user_folders.h"
#include "pathloader/pathloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillor;

namespace {

// Sets environment variables for one test and puts the old values back.
class TEnvironment {
public:
    void Set(const std::string& name, const std::string& value)
    {
        if (m_saved.count(name) == 0) {
            const char* old = std::getenv(name.c_str());
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~TEnvironment()
    {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

class UserFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path()
            / ("quillor-user-files-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root / "exe");
        fs::create_directories(m_root / "cwd");
        fs::permissions(m_root, fs::perms(0755));
        m_env.Set("XDG_CONFIG_HOME", (m_root / "config").string());
        m_env.Set("XDG_STATE_HOME", (m_root / "state").string());
        m_env.Set("XDG_RUNTIME_DIR", (m_root / "run").string());
        fs::create_directories(m_root / "run");
        fs::permissions(m_root / "run", fs::perms(0700));
        m_oldCwd = fs::current_path();
        m_oldExeDir = ExecutableDir();
        fs::current_path(m_root / "cwd");
        SetExecutableDir(m_root / "exe");
    }
    void TearDown() override
    {
        fs::current_path(m_oldCwd);
        SetExecutableDir(m_oldExeDir);
        fs::remove_all(m_root);
    }

    // Runs the check where the executable's folder cannot be written: as root in a child process
    // that has become "nobody" (root writes everywhere), else with the folder made read-only.
    bool WhereExecutableDirIsReadOnly(const std::function<bool()>& check)
    {
        if (::getuid() != 0) {
            fs::permissions(m_root / "exe", fs::perms(0555));
            const bool result = check();
            fs::permissions(m_root / "exe", fs::perms(0755));
            return result;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
            ::_exit(dropped && check() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    fs::path m_root;
    fs::path m_oldCwd;
    fs::path m_oldExeDir;
    TEnvironment m_env;
};

} // namespace

TEST_F(UserFiles, SettingsFromTheWorkingDirectoryElseTheConfigFolder)
{
    // The name in the config folder is quillor.ini whatever the executable is called.
    EXPECT_EQ(SettingsFilePath(), m_root / "config" / "Zarvel" / "Quillor" / "quillor.ini");
    const std::string local = fs::path(ExecutableName()).replace_extension(".ini").string();
    std::ofstream(m_root / "cwd" / local) << "[LOGS]\ndebugmode=1\n";
    EXPECT_EQ(SettingsFilePath(), fs::path(local)); // the bare name, as the portable build opens it

    // An XDG variable that is not an absolute path does not count.
    m_env.Set("XDG_CONFIG_HOME", "relative/config");
    m_env.Set("HOME", (m_root / "home").string());
    fs::remove(m_root / "cwd" / local);
    EXPECT_EQ(
        SettingsFilePath(), m_root / "home" / ".config" / "Zarvel" / "Quillor" / "quillor.ini");
}

TEST_F(UserFiles, AWritableExecutableFolderKeepsItsFilesAnInstalledOneUsesTheUsers)
{
    EXPECT_TRUE(ExecutableDirWritable());
    EXPECT_EQ(DailyLogFolder(), m_root / "exe" / "Logs");
    EXPECT_EQ(PathLoaderIniPath().parent_path(), m_root / "exe");

    const fs::path stateLogs = m_root / "state" / "Zarvel" / "Quillor" / "Logs";
    const fs::path configIni = m_root / "config" / "Zarvel" / "Quillor" / "quillor.ini";
    EXPECT_TRUE(WhereExecutableDirIsReadOnly([&] {
        return !ExecutableDirWritable() && DailyLogFolder() == stateLogs
            && PathLoaderIniPath() == configIni;
    }));
}

TEST_F(UserFiles, UserOnlyFoldersAreMadeWithMode0700)
{
    std::error_code ec;
    const fs::path deep = m_root / "a" / "b" / "c";
    const mode_t old = ::umask(0);
    EXPECT_TRUE(CreatePrivateFolders(deep, ec)) << ec.message();
    ::umask(old);
    for (const fs::path& folder : {m_root / "a", m_root / "a" / "b", deep}) {
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
    }
    EXPECT_TRUE(CreatePrivateFolders(deep, ec)); // already there
    std::ofstream(m_root / "file") << "x";
    EXPECT_FALSE(CreatePrivateFolders(m_root / "file" / "sub", ec));
}

TEST_F(UserFiles, ASecondStartAsksTheRunningAgentToShowItsLog)
{
    const fs::path path = ShowLogSocketPath();
    ASSERT_EQ(path, m_root / "run" / ("quillor-" + std::to_string(::getuid())) / "show-log.sock");
    EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_FALSE(AskRunningAgentToShowLog(path)); // nobody listens yet

    std::atomic<int> shown {0};
    {
        TShowLogListener listener([&] { ++shown; }, path);
        ASSERT_TRUE(listener.Listening());
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(AskRunningAgentToShowLog(path));
        EXPECT_TRUE(AskRunningAgentToShowLog(path));
        EXPECT_EQ(shown, 2);

        // Anything but the request is ignored.
        const TFileDescriptor raw(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        ASSERT_EQ(::connect(raw.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::send(raw.get(), "quit\n", 5, MSG_NOSIGNAL), 5);
        char answer[8] {};
        EXPECT_LE(::recv(raw.get(), answer, sizeof(answer), 0), 0); // closed without an answer
        EXPECT_EQ(shown, 2);
    }
    EXPECT_FALSE(fs::exists(path)); // removed when the agent ends
    EXPECT_FALSE(AskRunningAgentToShowLog(path));

    // A folder that others may enter is not used at all.
    fs::permissions(path.parent_path(), fs::perms(0755));
    EXPECT_TRUE(ShowLogSocketPath().empty());
}
