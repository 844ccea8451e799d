#pragma once
// Starts the address and update service simulator on a free loopback port for one test.

#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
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

class TUpdateSim {
public:
    explicit TUpdateSim(const nlohmann::json& config = nlohmann::json::object(),
        std::vector<std::string> extraArgs = {})
    {
        Configure(config);
        const std::string script = QUILLOR_UPDATE_SIM_PATH;
        const std::string configPath = (m_dir.Path() / "config.json").string();
        const std::string logPath = (m_dir.Path() / "requests.jsonl").string();
        const std::string portFile = (m_dir.Path() / "port").string();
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
            Stop();
            throw std::runtime_error("the simulator did not start");
        }
    }
    ~TUpdateSim() { Stop(); }
    TUpdateSim(const TUpdateSim&) = delete;
    TUpdateSim& operator=(const TUpdateSim&) = delete;

    void Configure(const nlohmann::json& config)
    {
        WriteText(m_dir.Path() / "config.json", config.dump());
    }
    int Port() const { return m_port; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // The endpoint of a named path-loader behaviour ("" for the default one).
    std::string Endpoint(const std::string& name = "") const
    {
        return Base() + (name.empty() ? "" : "/" + name) + "/scripts/PathLoaderSrv.dll";
    }
    std::vector<nlohmann::json> Requests() const
    {
        std::vector<nlohmann::json> result;
        std::istringstream in(ReadText(m_dir.Path() / "requests.jsonl"));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                result.push_back(nlohmann::json::parse(line));
            }
        }
        return result;
    }
    // How many of the requests so far called the operation.
    int Operations(const std::string& name) const
    {
        int count = 0;
        for (const auto& request : Requests()) {
            count += request["operation"] == name;
        }
        return count;
    }
    const std::filesystem::path& Dir() const { return m_dir.Path(); }

private:
    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = 0;
        }
    }
    TTempDir m_dir;
    pid_t m_pid = 0;
    int m_port = 0;
};

} // namespace quillor::test
