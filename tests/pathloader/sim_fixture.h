#pragma once
// Starts the address and update service simulator on a free loopback port for one test.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillor::test {

class TempDir {
public:
    TempDir()
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "quillor-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline void writeText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class UpdateSim {
public:
    explicit UpdateSim(const nlohmann::json& config = nlohmann::json::object(),
        std::vector<std::string> extraArgs = {})
    {
        configure(config);
        const std::string script = QUILLOR_UPDATE_SIM_PATH;
        const std::string configPath = (m_dir.path() / "config.json").string();
        const std::string logPath = (m_dir.path() / "requests.jsonl").string();
        const std::string portFile = (m_dir.path() / "port").string();
        std::vector<std::string> args {
            "python3", script, "--config", configPath, "--log", logPath, "--port-file", portFile};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start the simulator");
        }
        for (int i = 0; i < 200 && m_port == 0; ++i) {
            std::ifstream in(portFile);
            if (in >> m_port) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (m_port == 0) {
            stop();
            throw std::runtime_error("the simulator did not start");
        }
    }
    ~UpdateSim() { stop(); }
    UpdateSim(const UpdateSim&) = delete;
    UpdateSim& operator=(const UpdateSim&) = delete;

    void configure(const nlohmann::json& config)
    {
        writeText(m_dir.path() / "config.json", config.dump());
    }
    int port() const { return m_port; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // The endpoint of a named path-loader behaviour ("" for the default one).
    std::string endpoint(const std::string& name = "") const
    {
        return base() + (name.empty() ? "" : "/" + name) + "/scripts/PathLoaderSrv.dll";
    }
    std::vector<nlohmann::json> requests() const
    {
        std::vector<nlohmann::json> result;
        std::istringstream in(readText(m_dir.path() / "requests.jsonl"));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                result.push_back(nlohmann::json::parse(line));
            }
        }
        return result;
    }
    const std::filesystem::path& dir() const { return m_dir.path(); }

private:
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = 0;
        }
    }
    TempDir m_dir;
    pid_t m_pid = 0;
    int m_port = 0;
};

} // namespace quillor::test
