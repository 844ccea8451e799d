#pragma once
// Starts the CryptoService simulator for a test on a free loopback port and stops it afterwards;
// also builds the key folder it serves.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillor::testing {

// A scratch folder removed with the object.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::string SimulatorScript();

// Runs a command vector (no shell); returns its exit status and standard output.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// Creates the CA and the certificates that specJson describes in folder; returns name -> id.
std::map<std::string, std::string> MakeKeyFolder(
    const std::filesystem::path& folder, const std::string& specJson);

class TSimProcess {
public:
    // Extra arguments go to "serve" (for instance {"--fault", "stall"}).
    TSimProcess(const std::filesystem::path& keys, const std::vector<std::string>& extra = {});
    ~TSimProcess();
    TSimProcess(const TSimProcess&) = delete;
    TSimProcess& operator=(const TSimProcess&) = delete;
    int port() const { return m_port; }

private:
    int m_pid = -1;
    int m_port = 0;
};

} // namespace quillor::testing
