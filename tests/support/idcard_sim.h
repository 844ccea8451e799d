#pragma once
// Test support: runs the card-reader service simulator (tools/idcard_sim) on a free loopback port,
// talks to its control paths, and verifies its signatures with the openssl command.

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace quillor::idcardtest {

inline std::filesystem::path SourceDir()
{
    if (const char* dir = std::getenv("QUILLOR_SOURCE_DIR"); dir && *dir) {
        return dir;
    }
#ifdef QUILLOR_TEST_SOURCE_DIR
    return QUILLOR_TEST_SOURCE_DIR;
#else
    return std::filesystem::current_path();
#endif
}

using test::TTempDir;

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program with an argument vector (no shell); returns its exit status.
inline int RunProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when `signatureDer` is a detached CMS signature over exactly `content`, made by a
// certificate that chains to `caPem` (any signer certificate when caPem is empty).
inline bool OpensslVerifiesDetached(const std::string& signatureDer, const std::string& content,
    const std::filesystem::path& caPem = {})
{
    TTempDir dir;
    WriteFile(dir.Path() / "sig.der", signatureDer);
    WriteFile(dir.Path() / "data.bin", content);
    std::vector<std::string> args = {"openssl", "cms", "-verify", "-binary", "-inform", "DER",
        "-in", (dir.Path() / "sig.der").string(), "-content", (dir.Path() / "data.bin").string(),
        "-out", "/dev/null"};
    if (caPem.empty()) {
        args.push_back("-noverify");
    } else {
        args.insert(args.end(), {"-CAfile", caPem.string(), "-purpose", "any"});
    }
    return RunProgram(args) == 0;
}

struct THttpReply {
    long Status = 0;
    std::string Body;
};

// A plain HTTP request for the control paths of the simulators.
inline THttpReply HttpRequest(const std::string& method, const std::string& url,
    const std::string& body = {}, const std::string& contentType = "application/json")
{
    THttpReply reply;
    CURL* h = curl_easy_init();
    if (!h) {
        throw std::runtime_error("curl_easy_init failed");
    }
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
            static_cast<std::string*>(user)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.Body);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.Status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
        throw std::runtime_error(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
    }
    return reply;
}

// The simulator as a child process, stopped when the object goes.
class TIdCardSimulator {
public:
    explicit TIdCardSimulator(const std::string& path = "/sign_kta_cms")
    {
        m_certFile = m_dir.Path() / "idcard.pem";
        const std::string script = (SourceDir() / "tools/idcard_sim/idcard_sim.py").string();
        std::vector<std::string> args = {
            "python3", script, "--port", "0", "--path", path, "--write-cert", m_certFile.string()};
        int out[2];
        if (pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        const int rc = posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start the card-reader simulator");
        }
        // The first line is "READY <port>"; end of output before it means the start failed.
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        if (line.rfind("READY ", 0) != 0) {
            Stop();
            throw std::runtime_error("card-reader simulator did not start: " + line);
        }
        m_port = std::stoi(line.substr(6));
        m_path = path;
    }
    ~TIdCardSimulator() { Stop(); }
    TIdCardSimulator(const TIdCardSimulator&) = delete;
    TIdCardSimulator& operator=(const TIdCardSimulator&) = delete;

    int port() const { return m_port; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string Url() const { return Base() + m_path; }
    const std::filesystem::path& CertFile() const { return m_certFile; }

    // Replaces the behaviour (see the simulator's help for the keys).
    void Configure(const std::string& behaviourJson)
    {
        const auto r = HttpRequest("POST", Base() + "/__config", behaviourJson);
        if (r.Status != 200) {
            throw std::runtime_error("simulator refused its configuration: " + r.Body);
        }
    }
    void release() { HttpRequest("POST", Base() + "/__release", "{}"); }
    void reset() { HttpRequest("POST", Base() + "/__reset", "{}"); }
    std::string Requests() const { return HttpRequest("GET", Base() + "/__requests").Body; }
    std::string Stats() const { return HttpRequest("GET", Base() + "/__stats").Body; }

    // Waits until `count` signing requests are being held or worked on; false if that never
    // happens within a generous limit.
    bool WaitForInFlight(int count) const
    {
        const std::string wanted = "\"in_flight\": " + std::to_string(count) + ",";
        for (int i = 0; i < 1200; ++i) {
            if (Stats().find(wanted) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
            m_pid = -1;
        }
    }

    TTempDir m_dir;
    std::filesystem::path m_certFile;
    std::string m_path;
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace quillor::idcardtest
